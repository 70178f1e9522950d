// Shape layer bitmaps and layer masks, pixel for pixel.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "compositing/layer_drawing.h"
#include "compositing/shape_fill.h"

namespace kovtan::compositing {
namespace {

const cv::Vec4b kClear(0, 0, 0, 0), kWhite(255, 255, 255, 255);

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

TEST(LayerMask, FeatherAndAlpha) {
  const cv::Mat img = opaque(200, 100);
  const cv::Mat soft = _apply_mask(img, "rounded_rect", 30, 8.0);
  // Straight edges keep full alpha (the blur extends the border); the rounded corner becomes a ramp.
  EXPECT_EQ(alpha(soft, 100, 0), 255);
  EXPECT_EQ(alpha(soft, 0, 50), 255);
  const int corner = alpha(soft, 3, 3);
  EXPECT_GT(corner, 0);
  EXPECT_LT(corner, 255);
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
