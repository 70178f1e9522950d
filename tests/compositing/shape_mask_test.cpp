// Shape layer bitmaps and layer masks, pixel for pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "compositing/check_values.h"
#include "compositing/layer_drawing.h"
#include "compositing/shape_fill.h"

namespace kovtan::compositing {
namespace {

bool all_pixels(const cv::Mat& img, const cv::Vec4b& v) {
  for (int y = 0; y < img.rows; ++y) {
    for (int x = 0; x < img.cols; ++x) {
      if (img.at<cv::Vec4b>(y, x) != v) return false;
    }
  }
  return true;
}

TEST(ShapeLayer, Sizes) {
  struct Case {
    const char* name;
    Json layer;
    double scale;
    int base_w;
    cv::Size size;
  };
  const Case cases[] = {
      {"defaults at 1920", Json::object(), 1.0, 1920, {240, 240}},
      {"defaults at 200", Json::object(), 1.0, 200, {40, 40}},
      {"width only, doubled", {{"width_px", 100}}, 2.0, 1920, {200, 200}},
      {"both truncated", {{"width_px", 100}, {"height_px", 30}}, 0.333, 1920, {33, 9}},
      {"scale 0", {{"width_px", 100}}, 0.0, 1920, {2, 2}},
      {"scale -1", {{"width_px", 100}}, -1.0, 1920, {2, 2}},
      {"scale 0.004", {{"width_px", 100}}, 0.004, 1920, {2, 2}},
      {"width 0 and negative", {{"width_px", -30}, {"height_px", 0}}, 1.0, 1920, {2, 2}},
      {"line 10 at half", {{"shape", "line"}, {"width_px", 80}, {"thickness_px", 10}}, 0.5, 1920, {40, 5}},
      {"line 1", {{"shape", "line"}, {"width_px", 80}, {"thickness_px", 1}}, 1.0, 1920, {80, 2}},
      {"line 0", {{"shape", "line"}, {"width_px", 80}, {"thickness_px", 0}}, 1.0, 1920, {80, 2}},
  };
  for (const auto& c : cases) {
    const cv::Mat img = _render_shape_layer(c.layer, c.scale, c.base_w);
    EXPECT_EQ(img.size(), c.size) << c.name;
    EXPECT_EQ(img.type(), CV_8UC4) << c.name;
  }
  EXPECT_TRUE(all_pixels(_render_shape_layer(Json::object(), 1.0, 1920), kWhite));
  const cv::Mat bar = _render_shape_layer({{"shape", "line"}, {"width_px", 80}, {"thickness_px", 10}}, 0.5, 1920);
  EXPECT_TRUE(all_pixels(bar, kWhite));
  const cv::Mat thin = _render_shape_layer({{"shape", "line"}, {"width_px", 80}, {"thickness_px", 1}}, 1.0, 1920);
  EXPECT_TRUE(all_pixels(thin.row(0), kWhite));
  EXPECT_TRUE(all_pixels(thin.row(1), kClear));
}

TEST(ShapeLayer, ShapesAndColours) {
  for (const char* other : {"Circle", "triangle", "rect"}) {
    EXPECT_TRUE(all_pixels(_render_shape_layer({{"shape", other}, {"width_px", 50}}, 1.0, 1920), kWhite)) << other;
  }
  const cv::Mat e = _render_shape_layer({{"shape", "circle"}, {"width_px", 200}, {"height_px", 100}}, 1.0, 1920);
  ASSERT_EQ(e.size(), cv::Size(200, 100));
  for (auto [x, y] : {std::pair{0, 0}, {199, 0}, {0, 99}, {199, 99}}) EXPECT_EQ(e.at<cv::Vec4b>(y, x), kClear);
  for (auto [x, y] : {std::pair{100, 50}, {0, 49}, {0, 50}, {199, 50}, {100, 0}, {100, 99}}) {
    EXPECT_EQ(e.at<cv::Vec4b>(y, x), kWhite) << x << "," << y;
  }
  cv::Mat flipped;
  cv::flip(e, flipped, 1);
  EXPECT_EQ(cv::norm(e, flipped, cv::NORM_INF), 0.0);
  cv::flip(e, flipped, 0);
  EXPECT_EQ(cv::norm(e, flipped, cv::NORM_INF), 0.0);

  EXPECT_TRUE(all_pixels(_render_shape_layer({{"color", "#FF000080"}, {"width_px", 10}}, 1.0, 1920), cv::Vec4b(255, 0, 0, 128)));
  EXPECT_TRUE(all_pixels(_render_shape_layer({{"color", "#FFF"}, {"width_px", 10}}, 1.0, 1920), kWhite));
  EXPECT_THROW(_render_shape_layer({{"color", "#GGGGGG"}}, 1.0, 1920), std::invalid_argument);
  EXPECT_THROW(_render_shape_layer({{"width_px", nullptr}}, 1.0, 1920), RenderError);
  EXPECT_THROW(_render_shape_layer({{"height_px", "30"}}, 1.0, 1920), RenderError);
  try {
    _render_shape_layer({{"width_px", 1e12}}, 1.0, 1920);
    FAIL() << "an enormous shape must fail";
  } catch (const RenderError& e) {
    EXPECT_NE(std::string(e.what()).find("width_px"), std::string::npos);
  }
  EXPECT_THROW(_render_shape_layer({{"shape", "line"}, {"thickness_px", 20000}}, 1.0, 1920), RenderError);
}

cv::Mat opaque(int w, int h, const cv::Vec4b& colour = cv::Vec4b(10, 20, 30, 255)) {
  return cv::Mat(h, w, CV_8UC4, cv::Scalar(colour[0], colour[1], colour[2], colour[3]));
}

int alpha(const cv::Mat& img, int x, int y) { return img.at<cv::Vec4b>(y, x)[3]; }

// The first column of row y whose alpha is not 0.
int first_opaque(const cv::Mat& img, int y) {
  for (int x = 0; x < img.cols; ++x) {
    if (alpha(img, x, y)) return x;
  }
  return -1;
}

TEST(LayerMask, OtherTypesComeBackUntouched) {
  const cv::Mat img = opaque(40, 20);
  for (const char* type : {"none", "", "Circle", "square"}) {
    const cv::Mat out = _apply_mask(img, type, 0, 0.0);
    EXPECT_EQ(out.data, img.data) << type;
    EXPECT_EQ(out.size(), img.size()) << type;
  }
}

TEST(LayerMask, CircleCrop) {
  const cv::Mat img = opaque(1280, 720);
  const cv::Mat out = _apply_mask(img, "circle", 0, 0.0);
  ASSERT_EQ(out.size(), cv::Size(720, 720));
  EXPECT_EQ(alpha(out, 0, 0), 0);
  EXPECT_EQ(alpha(out, 360, 360), 255);
  EXPECT_EQ(alpha(out, 0, 360), 255);
  EXPECT_EQ(out.at<cv::Vec4b>(0, 0), cv::Vec4b(10, 20, 30, 0));  // colour kept
  EXPECT_EQ(alpha(img, 0, 0), 255);                               // the input is not changed
  cv::Mat marked = opaque(721, 720);
  marked.col(720).setTo(cv::Scalar(99, 99, 99, 255));
  const cv::Mat odd = _apply_mask(marked, "circle", 0, 0.0);
  ASSERT_EQ(odd.size(), cv::Size(720, 720));
  EXPECT_EQ(odd.at<cv::Vec4b>(360, 719)[0], 10);  // cut from x 0: the marked last column is gone
}

TEST(LayerMask, RoundedRectRadius) {
  // Along the top row the first painted pixel sits where the corner circle of radius r starts.
  auto first_top = [](int r) { return static_cast<int>(std::ceil(r - std::sqrt(r - 0.25) - 0.5)); };
  struct Case {
    int w, h, radius;
    int r;
  };
  for (const Case& c : {Case{400, 300, 0, 37}, Case{400, 300, -5, 37}, Case{20, 10, 0, 4}, Case{400, 300, 60, 60}}) {
    const cv::Mat out = _apply_mask(opaque(c.w, c.h), "rounded_rect", c.radius, 0.0);
    EXPECT_EQ(first_opaque(out, 0), first_top(c.r)) << c.w << "x" << c.h << " r " << c.radius;
    EXPECT_EQ(alpha(out, c.w / 2, 0), 255);
    EXPECT_EQ(alpha(out, 0, c.h / 2), 255);
  }
  // Half the short side or more: the short sides become half circles.
  const cv::Mat pill = _apply_mask(opaque(100, 40), "rounded_rect", 500, 0.0);
  EXPECT_EQ(alpha(pill, 0, 0), 0);
  EXPECT_EQ(alpha(pill, 0, 19), 255);
  EXPECT_EQ(alpha(pill, 0, 12), 0);
  EXPECT_EQ(alpha(pill, 50, 0), 255);
}

TEST(LayerMask, Geometry) {
  const cv::Mat img = opaque(400, 200);
  const cv::Mat same = _apply_mask(img, "rounded_rect", 0, 0.0, MaskGeometry{});
  EXPECT_EQ(cv::norm(same, _apply_mask(img, "rounded_rect", 0, 0.0), cv::NORM_INF), 0.0);

  const cv::Mat quarter = _apply_mask(img, "rounded_rect", 1, 0.0, MaskGeometry{0.25, 0.5, 0.5, 0.5, 0.0});
  cv::Rect box;
  {
    cv::Mat a;
    cv::extractChannel(quarter, a, 3);
    box = cv::boundingRect(a);
  }
  EXPECT_EQ(box, cv::Rect(0, 50, 200, 100));

  // Width 0 is 1 % of the bitmap: 4 px on 400, and 1 px (not 0) on 50.
  cv::Mat a;
  cv::extractChannel(_apply_mask(img, "rounded_rect", 1, 0.0, MaskGeometry{0.5, 0.5, 0.0, 1.0, 0.0}), a, 3);
  EXPECT_EQ(cv::boundingRect(a).width, 4);
  cv::extractChannel(_apply_mask(opaque(50, 50), "rounded_rect", 1, 0.0, MaskGeometry{0.5, 0.5, -1.0, 1.0, 0.0}), a, 3);
  EXPECT_EQ(cv::boundingRect(a).width, 1);

  // A quarter turn of a 200 × 100 shape stands 100 wide and 200 high about its centre.
  const cv::Mat big = opaque(400, 400);
  cv::extractChannel(_apply_mask(big, "rounded_rect", 1, 0.0, MaskGeometry{0.5, 0.5, 0.5, 0.25, 90.0}), a, 3);
  cv::Rect turned = cv::boundingRect(a > 128);
  EXPECT_NEAR(turned.width, 100, 1);
  EXPECT_NEAR(turned.height, 200, 1);
  EXPECT_NEAR(turned.x + turned.width / 2.0, 200, 1);
  cv::extractChannel(_apply_mask(big, "rounded_rect", 1, 0.0, MaskGeometry{0.5, 0.5, 0.5, 0.25, 0.01}), a, 3);
  EXPECT_EQ(cv::boundingRect(a), cv::Rect(100, 150, 200, 100));  // 0.01° is no turn

  // A paste at -2.5 starts at -2: a 5-wide shape centred at 0 covers columns 0..2.
  cv::extractChannel(_apply_mask(opaque(500, 10), "rounded_rect", 1, 0.0, MaskGeometry{0.0, 0.5, 0.01, 1.0, 0.0}), a, 3);
  EXPECT_EQ(cv::boundingRect(a), cv::Rect(0, 0, 3, 10));

  // Wholly outside: everything transparent.
  cv::extractChannel(_apply_mask(img, "circle", 0, 0.0, MaskGeometry{5.0, 5.0, 0.5, 0.5, 0.0}), a, 3);
  EXPECT_EQ(cv::countNonZero(a), 0);
  EXPECT_THROW(_apply_mask(img, "circle", 0, 0.0, MaskGeometry{0.5, 0.5, 1e9, 1.0, 0.0}), RenderError);
}

// How far the alpha of pixels near the diagonals strays from that of pixels near the axes at the same
// distance from `centre` (pixel centres at half-integers), over distances lo..hi. Pixels within 10 degrees of
// an axis sample the edge's profile every small fraction of a pixel, so the profile is read between two
// close samples rather than guessed across a whole pixel.
double roundness_error(const cv::Mat& img, double centre, double lo, double hi) {
  std::vector<std::pair<double, int>> axis, diagonal;
  for (int y = 0; y < img.rows; ++y) {
    for (int x = 0; x < img.cols; ++x) {
      const double dx = x + 0.5 - centre, dy = y + 0.5 - centre, d = std::hypot(dx, dy);
      if (d < lo || d > hi) continue;
      const double angle = std::fmod(std::atan2(std::abs(dy), std::abs(dx)) * 180 / std::numbers::pi, 90.0);
      if (angle < 10 || angle > 80) axis.push_back({d, alpha(img, x, y)});
      if (std::abs(angle - 45) < 10) diagonal.push_back({d, alpha(img, x, y)});
    }
  }
  std::sort(axis.begin(), axis.end());
  double worst = 0;
  for (auto [d, a] : diagonal) {
    auto after = std::lower_bound(axis.begin(), axis.end(), std::make_pair(d, -1));
    if (after == axis.begin() || after == axis.end()) continue;
    auto before = std::prev(after);
    const double f = after->first == before->first ? after->second
                     : before->second + (after->second - before->second) * (d - before->first) / (after->first - before->first);
    worst = std::max(worst, std::abs(a - f));
  }
  return worst;
}

// A feathered circle is round: at any distance from its centre the alpha along the diagonals is that
// along the axes, out through the whole soft edge, however the circle sits in its layer.
TEST(LayerMask, AFeatheredCircleIsRound) {
  struct Case {
    const char* name;
    int w, h;
    double feather;
  };
  const Case cases[] = {
      {"square layer", 120, 120, 3.0},
      {"wide layer, wide feather", 200, 120, 8.0},
      {"tall layer", 64, 90, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int side = std::min(c.w, c.h);
    const int reach = static_cast<int>(std::ceil(3 * c.feather + 0.5));
    const cv::Mat out = _apply_mask(opaque(c.w, c.h), "circle", 0, c.feather);
    ASSERT_EQ(out.size(), cv::Size(side + 2 * reach, side + 2 * reach));
    const double centre = out.cols / 2.0, r = side / 2.0;
    EXPECT_LE(roundness_error(out, centre, r - 3 * c.feather, r + 3 * c.feather), 2.0);
    // The soft edge runs both ways from the circle: about half way at its radius (a little under, the
    // circle being curved), clear at the corners.
    const int x = static_cast<int>(centre + r), y = static_cast<int>(centre);
    EXPECT_NEAR((alpha(out, x - 1, y) + alpha(out, x, y)) / 2.0, 127.5, 10);
    EXPECT_EQ(alpha(out, 0, 0), 0);
    EXPECT_EQ(alpha(out, out.cols / 2, out.rows / 2), 255);
  }
  // Beyond the square the widened picture is the layer's own, then its edge continued.
  cv::Mat marked = opaque(200, 120);
  marked.col(40 - 1).setTo(cv::Scalar(200, 0, 0, 255));
  marked.row(0).setTo(cv::Scalar(0, 200, 0, 255));
  const cv::Mat wide = _apply_mask(marked, "circle", 0, 8.0);
  EXPECT_EQ(wide.at<cv::Vec4b>(wide.rows / 2, 25 - 1)[0], 200) << "the column left of the square";
  EXPECT_EQ(wide.at<cv::Vec4b>(3, wide.cols / 2)[1], 200) << "the top row, continued upward";
  // Unfeathered the circle keeps its square; feathered, with a geometry of its own too, it widens by the reach.
  EXPECT_EQ(_apply_mask(opaque(200, 120), "circle", 0, 0.0).size(), cv::Size(120, 120));
  EXPECT_EQ(_apply_mask(opaque(200, 120), "circle", 0, 4.0, MaskGeometry{0.5, 0.5, 0.5, 0.5, 0.0}).size(),
            cv::Size(146, 146));
  // A feather far past the layer's size spreads it below half a level everywhere: nothing is left to see,
  // and the bitmap is not widened by its three radii of 1500 px.
  const cv::Mat faint = _apply_mask(opaque(30, 30), "circle", 0, 500.0);
  EXPECT_EQ(faint.size(), cv::Size(32, 32));
  cv::Mat faint_alpha;
  cv::extractChannel(faint, faint_alpha, 3);
  EXPECT_EQ(cv::countNonZero(faint_alpha), 0);
}

// How many pixels the alpha takes to climb from a tenth to nine tenths of full, walking from `from` in
// steps of (dx, dy); -1 when it never gets there.
double ramp_width(const cv::Mat& img, cv::Point from, int dx, int dy) {
  int low = -1;
  for (int i = 0;; ++i) {
    const int x = from.x + i * dx, y = from.y + i * dy;
    if (x < 0 || y < 0 || x >= img.cols || y >= img.rows) return -1;
    if (low < 0 && alpha(img, x, y) >= 26) low = i;
    if (alpha(img, x, y) >= 230) return (i - low) * std::hypot(dx, dy);
  }
}

// A feathered mask ramps alike across every side of every shape, its straight sides and those that run
// along the bitmap's edge included, and as wide across a rounded corner: over at least the feather's width
// (a Gaussian's tenth-to-nine-tenths climb is 2.56 of its radius), and clear at the widened bitmap's edge.
TEST(LayerMask, AFeatheredMaskRampsAlikeAcrossEverySide) {
  struct Case {
    const char* name;
    const char* type;
    int w, h, radius;
    double feather;
    std::optional<MaskGeometry> geometry;
    int corner_radius;  // rounded corner to walk into (0: none); its centre lies this far in from each side
  };
  const Case cases[] = {
      {"rounded rect over the bitmap", "rounded_rect", 200, 100, 30, 8.0, std::nullopt, 30},
      {"the same with an empty geometry", "rounded_rect", 200, 100, 30, 8.0, MaskGeometry{}, 30},
      {"automatic radius, thin feather", "rounded_rect", 160, 90, 0, 3.0, std::nullopt, 11},
      {"circle", "circle", 150, 120, 0, 6.0, std::nullopt, 0},
      {"half-size rect inside the bitmap", "rounded_rect", 200, 100, 10, 4.0, MaskGeometry{0.5, 0.5, 0.5, 0.5, 0.0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat out = _apply_mask(opaque(c.w, c.h), c.type, c.radius, c.feather, c.geometry);
    const int reach = static_cast<int>(std::ceil(3 * c.feather + 0.5));
    const cv::Size inner = std::string(c.type) == "circle" ? cv::Size(c.h, c.h) : cv::Size(c.w, c.h);
    ASSERT_EQ(out.size(), cv::Size(inner.width + 2 * reach, inner.height + 2 * reach));
    const int mx = out.cols / 2, my = out.rows / 2;
    const double sides[] = {ramp_width(out, {0, my}, 1, 0), ramp_width(out, {out.cols - 1, my}, -1, 0),
                            ramp_width(out, {mx, 0}, 0, 1), ramp_width(out, {mx, out.rows - 1}, 0, -1)};
    for (double side : sides) {
      EXPECT_GE(side, c.feather) << ::testing::PrintToString(sides);
      EXPECT_NEAR(side, sides[0], 1.0) << ::testing::PrintToString(sides);
    }
    EXPECT_EQ(alpha(out, 0, my), 0);
    EXPECT_EQ(alpha(out, mx, 0), 0);
    EXPECT_EQ(alpha(out, mx, my), 255);
    if (c.corner_radius > 0) {
      // Along the diagonal from the widened corner through the centre of the corner's arc.
      const double corner = ramp_width(out, {0, 0}, 1, 1);
      EXPECT_GE(corner, c.feather);
      EXPECT_NEAR(corner, sides[0], 2.0);
      EXPECT_EQ(alpha(out, 0, 0), 0);
    }
  }
}

// The largest step a mask's alpha takes in its faint tail, walking from `from` in steps of (dx, dy) out past
// the bitmap's edge (beyond it the layer is transparent): past the steepest step, once a step of nothing
// shows that the ramp has flattened below a level a pixel, every later step, the one off the bitmap
// included. A soft edge only flattens outward, so this stays at one level; a ramp cut short shows here.
int tail_step(const cv::Mat& img, cv::Point from, int dx, int dy) {
  std::vector<int> a;
  for (cv::Point p = from; p.x >= 0 && p.y >= 0 && p.x < img.cols && p.y < img.rows; p += cv::Point(dx, dy)) {
    a.push_back(alpha(img, p.x, p.y));
  }
  a.push_back(0);
  std::vector<int> steps;
  for (std::size_t i = 0; i + 1 < a.size(); ++i) steps.push_back(a[i] - a[i + 1]);
  const auto steepest = std::max_element(steps.begin(), steps.end());
  const auto flat = std::find(steepest, steps.end(), 0);
  return flat == steps.end() ? steps.back() : *std::max_element(flat, steps.end());
}

// Feathered circles, ellipses and rounded rectangles on layers of every size a scale from 0.15 to 1 gives a
// 360 px layer, feathers from 5 to 60 px: the soft edge fades out before the widened bitmap ends, on the
// axes and the diagonals, however small the layer beside the feather (a layer of 54 px under a feather of
// 40 used to end 81 px from its centre at 9 levels).
TEST(LayerMask, AFeatheredEdgeFadesOutBeforeTheBitmapEnds) {
  struct Case {
    const char* type;
    int side;
    double feather;
    std::optional<MaskGeometry> geometry;
  };
  const MaskGeometry ellipse{0.5, 0.5, 1.0, 0.6, 0.0};
  const Case cases[] = {
      {"circle", 54, 40.0, std::nullopt},       {"circle", 108, 60.0, std::nullopt},
      {"circle", 54, 5.0, std::nullopt},        {"circle", 180, 20.0, std::nullopt},
      {"circle", 360, 60.0, std::nullopt},      {"circle", 54, 60.0, ellipse},
      {"circle", 180, 40.0, ellipse},           {"rounded_rect", 54, 40.0, std::nullopt},
      {"rounded_rect", 108, 5.0, std::nullopt}, {"rounded_rect", 180, 60.0, std::nullopt},
      {"rounded_rect", 54, 20.0, ellipse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.geometry ? " (own geometry)" : "") + ", side " + std::to_string(c.side) +
                 ", feather " + std::to_string(c.feather));
    const cv::Mat out = _apply_mask(opaque(c.side, c.side), c.type, 0, c.feather, c.geometry);
    const cv::Point centre(out.cols / 2, out.rows / 2);
    ASSERT_GT(alpha(out, centre.x, centre.y), 0);
    for (const auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}, {1, -1}, {-1, 1}}) {
      EXPECT_LE(tail_step(out, centre, dx, dy), 1) << "walking (" << dx << ", " << dy << ")";
    }
  }
}

TEST(LayerMask, FeatherAndAlpha) {
  const cv::Mat img = opaque(200, 100);
  const cv::Mat hard = _apply_mask(img, "rounded_rect", 30, 0.0);
  EXPECT_EQ(alpha(hard, 3, 3), 0);
  EXPECT_EQ(cv::norm(hard, _apply_mask(img, "rounded_rect", 30, -2.0), cv::NORM_INF), 0.0);

  struct Case {
    int a, m, want;
  };
  for (const Case c : {Case{255, 255, 255}, Case{128, 128, 64}, Case{0, 255, 0}, Case{255, 0, 0}, Case{1, 128, 1},
                       Case{1, 127, 0}, Case{200, 100, 78}}) {
    EXPECT_EQ(masked_alpha(c.a, c.m), c.want) << c.a << " x " << c.m;
  }
  // Transparent pixels stay transparent.
  cv::Mat half = opaque(64, 64, cv::Vec4b(1, 2, 3, 128));
  half.at<cv::Vec4b>(32, 32) = cv::Vec4b(1, 2, 3, 0);
  const cv::Mat ramp = _apply_mask(half, "circle", 0, 0.0);
  EXPECT_EQ(alpha(ramp, 32, 32), 0);
  EXPECT_EQ(alpha(ramp, 31, 31), 128);
}

}  // namespace
}  // namespace kovtan::compositing
