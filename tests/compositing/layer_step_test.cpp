#include "compositing/layer_step.h"

#include <vector>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "compositing/check_values.h"
#include "compositing/layer_timing.h"
#include "compositing/raster.h"

namespace kovtan::compositing {
namespace {

// Records what the layer step asks of the drawing operations and answers with fixed bitmaps.
class FakeDrawer : public LayerDrawer {
 public:
  cv::Mat bitmap = cv::Mat(20, 40, CV_8UC4, cv::Scalar(255, 255, 255, 255));
  TextAnimationState state;
  mutable int draws = 0;
  mutable std::vector<double> scales;
  mutable std::vector<std::optional<MaskGeometry>> geometries;
  mutable std::vector<cv::Size> masked_sizes;
  mutable std::vector<cv::Mat> masked;

  TextAnimationState text_animation_state(const Json&, double, double) const override { return state; }
  cv::Mat render_text_layer(const Json&, double scale, int, const TextAnimationState&, double, double) const override {
    ++draws;
    scales.push_back(scale);
    return bitmap.clone();
  }
  cv::Mat render_shape_layer(const Json&, double scale, int) const override {
    ++draws;
    scales.push_back(scale);
    return bitmap.clone();
  }
  cv::Mat apply_mask(const cv::Mat& img, const std::string&, int, double,
                     const std::optional<MaskGeometry>& g) const override {
    geometries.push_back(g);
    masked_sizes.push_back(img.size());
    masked.push_back(img.clone());
    return img.clone();
  }
};

Json at(std::initializer_list<std::pair<const char*, Json>> fields) {
  Json kf = {{"t", 0}};
  for (const auto& [k, v] : fields) kf[k] = v;
  return Json::array({kf});
}

LayerSpec text_spec(Json keyframes, bool is_static = false) {
  LayerSpec s;
  s.type = "text";
  s.raw = {{"type", "text"}};
  s.start_time = 0.0;
  s.end_time = 10.0;
  s.keyframes = std::move(keyframes);
  s.static_eligible = is_static;
  return s;
}

// Frame n of a media source is a 40x20 picture whose red channel is n.
LayerSpec media_spec(double start, double end, long long frame_count, Json keyframes = Json::array()) {
  LayerSpec s;
  s.type = "media";
  s.start_time = start;
  s.end_time = end;
  s.keyframes = std::move(keyframes);
  s.frame_count = frame_count;
  s.frames = [](long long n) { return cv::Mat(20, 40, CV_8UC4, cv::Scalar(static_cast<double>(n), 0, 0, 255)); };
  return s;
}

cv::Mat clear_canvas(int w = 100, int h = 50) { return cv::Mat(h, w, CV_8UC4, cv::Scalar::all(0)); }

int opaque_pixels(const cv::Mat& canvas) {
  int n = 0;
  canvas.forEach<cv::Vec4b>([&](cv::Vec4b& p, const int*) {
    if (p[3] != 0) __atomic_add_fetch(&n, 1, __ATOMIC_RELAXED);
  });
  return n;
}

cv::Rect drawn_box(const cv::Mat& canvas) {
  cv::Mat alpha;
  cv::extractChannel(canvas, alpha, 3);
  return cv::boundingRect(alpha);
}

TEST(LayerStep, WindowStartsAtItsStartEndsBeforeItsEndAndTheLastFrameHolds) {
  const LayerSpec spec = media_spec(1.0, 3.0, 60);
  FakeDrawer d;
  struct Case {
    double t;
    int red;  // -1: nothing drawn
  } cases[] = {{0.999, -1}, {1.0, 0}, {1.5, 15}, {89 / 30.0, 59}, {3.0, -1}, {3.001, -1}};
  for (const auto& c : cases) {
    cv::Mat canvas = clear_canvas();
    StaticBitmapCache cache;
    render_layer_frame(canvas, spec, 0, c.t, 100, 50, 30.0, cache, d);
    if (c.red < 0) {
      EXPECT_EQ(opaque_pixels(canvas), 0) << c.t;
    } else {
      EXPECT_EQ(canvas.at<cv::Vec4b>(25, 50)[0], c.red) << c.t;
    }
  }
}

// Which output frames a layer shows on: [start, end), a time within a microsecond of a frame's counting as
// it, and a layer shorter than a frame on the frame its start falls in.
TEST(LayerStep, ShownFramesOfAWindow) {
  struct Case {
    const char* name;
    double start, end, fps;
    long long first, past;
  } cases[] = {
      {"caption A of two back to back", 0.5, 2.0, 30, 15, 60},
      {"caption B starts on A's end frame", 2.0, 3.5, 30, 60, 105},
      {"3.7 s is frame 111 though 3.7 x 30 is a hair above it", 3.7, 3.8, 30, 111, 114},
      {"31.2 s ends before frame 936", 30.0, 31.2, 30, 900, 936},
      {"a start a microsecond late counts as the frame", 1.0 + 0.9e-6, 2.0, 30, 30, 60},
      {"a start well past the frame waits for the next", 1.0 + 1e-4, 2.0, 30, 31, 60},
      {"an end a microsecond late counts as the frame", 1.0, 2.0 + 0.9e-6, 30, 30, 60},
      {"shorter than a frame: the frame its start falls in", 3.71, 3.72, 30, 111, 112},
      {"shorter than a frame, from a frame's time", 3.7, 3.71, 30, 111, 112},
      {"no length", 2.0, 2.0, 30, 60, 60},
      {"an end before the start", 3.0, 1.0, 25, 75, 75},
      {"before the output's start", -0.5, 0.5, 30, -15, 15},
      {"an NTSC rate", 1001.0 / 30000 * 10, 1001.0 / 30000 * 20, 30000.0 / 1001, 10, 20},
  };
  for (const auto& c : cases) {
    const FrameSpan span = shown_frames(c.start, c.end, c.fps);
    EXPECT_EQ(span.first, c.first) << c.name;
    EXPECT_EQ(span.past, c.past) << c.name;
    // The frame loop asks at frame times and draws exactly those frames.
    for (long long k = c.first - 2; k < c.past + 2; ++k) {
      EXPECT_EQ(shows_at(span, static_cast<double>(k) / c.fps, c.fps), span.holds(k)) << c.name << ", frame " << k;
    }
  }

  // A layer shorter than a frame is drawn on the frame before its start, as it is at its start.
  const LayerSpec spec = media_spec(3.71, 3.72, 1);
  FakeDrawer d;
  for (const auto& [k, drawn] : {std::pair{110, false}, {111, true}, {112, false}}) {
    cv::Mat canvas = clear_canvas();
    StaticBitmapCache cache;
    render_layer_frame(canvas, spec, 0, k / 30.0, 100, 50, 30.0, cache, d);
    EXPECT_EQ(opaque_pixels(canvas) > 0, drawn) << "frame " << k;
  }
}

TEST(LayerStep, MediaFrameNumbersSurviveTheRoundingOfLocalTime) {
  struct Case {
    double local_t, fps;
    long long frame;
  } cases[] = {
      {40.0 / 30 - 0.5, 30.0, 25},        // 24.999999999999996 frames: frame 25 has come
      {65.0 / 30 - 0.5, 30.0, 50},        // likewise 49.99999999999999
      {0.5, 30.0, 15},
      {1.0 / 60, 30.0, 0},                // half a frame: still the first
      {0.0333, 30.0, 0},                  // 0.999 frames is not yet the second frame
      {29.0 / 30 + 1e-4, 30.0, 29},       // a little past a frame stays on it
      {1001.0 / 30000 * 7, 29.97, 6},     // 6.999993 frames: further than the tolerance from 7
  };
  for (const auto& c : cases) EXPECT_EQ(_layer_frame_index(c.local_t, c.fps), c.frame) << c.local_t << "@" << c.fps;

  // Through the step: a layer from 0.5 s over 30 frames per second of output, frame k at t = k / 30.
  const LayerSpec spec = media_spec(0.5, 3.0, 90);
  FakeDrawer d;
  for (int k : {16, 17, 18, 40, 42, 44, 65, 69, 73}) {
    cv::Mat canvas = clear_canvas();
    StaticBitmapCache cache;
    render_layer_frame(canvas, spec, 0, k / 30.0, 100, 50, 30.0, cache, d);
    EXPECT_EQ(canvas.at<cv::Vec4b>(25, 50)[0], k - 15) << "output frame " << k;
  }
}

TEST(LayerStep, ScaleZeroDrawsAThousandthAndMediaNeverBelowOnePixel) {
  FakeDrawer d;
  StaticBitmapCache cache;
  cv::Mat canvas = clear_canvas();
  render_layer_frame(canvas, text_spec(at({{"scale", 0}})), 0, 1.0, 100, 50, 30.0, cache, d);
  ASSERT_EQ(d.scales.size(), 1u);
  EXPECT_EQ(d.scales[0], 0.001);
  cv::Mat media_canvas = clear_canvas();
  render_layer_frame(media_canvas, media_spec(0, 2, 60, at({{"scale", -3}})), 1, 1.0, 100, 50, 30.0, cache, d);
  EXPECT_EQ(opaque_pixels(media_canvas), 1);
  cv::Mat half = clear_canvas();
  render_layer_frame(half, media_spec(0, 2, 60, at({{"scale", 0.5}})), 1, 1.0, 100, 50, 30.0, cache, d);
  EXPECT_EQ(drawn_box(half), cv::Rect(40, 20, 20, 10));
}

TEST(LayerStep, RotationAboveAHundredthOfADegreeGrowsTheBitmapWithClearCorners) {
  struct Case {
    double rotation;
    bool grown;
  } cases[] = {{0.0, false}, {0.01, false}, {-0.01, false}, {0.011, true}, {-0.011, true}, {30.0, true}};
  for (const auto& c : cases) {
    FakeDrawer d;
    LayerSpec spec = media_spec(0, 2, 60, at({{"rotation", c.rotation}}));
    spec.mask = "circle";  // the fake mask records the bitmap after rotation
    StaticBitmapCache cache;
    cv::Mat canvas = clear_canvas();
    render_layer_frame(canvas, spec, 0, 0.5, 100, 50, 30.0, cache, d);
    ASSERT_EQ(d.masked.size(), 1u);
    const cv::Mat& img = d.masked[0];
    if (!c.grown) {
      EXPECT_EQ(img.size(), cv::Size(40, 20)) << c.rotation;
      continue;
    }
    EXPECT_GT(img.cols, 40) << c.rotation;
    EXPECT_GT(img.rows, 20) << c.rotation;
    // A turned rectangle leaves its bounding box's corners uncovered.
    EXPECT_EQ(img.at<cv::Vec4b>(0, 0)[3], 0) << c.rotation;
    EXPECT_EQ(img.at<cv::Vec4b>(img.rows - 1, img.cols - 1)[3], 0) << c.rotation;
  }
}

TEST(LayerStep, OpacityTableOnAlpha) {
  struct Case {
    double opacity;
    int alpha_of_255, alpha_of_1;  // -1: nothing drawn at all
  } cases[] = {{1.0, 255, 1}, {0.9995, 255, 1}, {0.5, 127, 0}, {0.25, 63, 0}, {0.001, -1, -1}, {-2.0, -1, -1}, {7.0, 255, 1}};
  for (const auto& c : cases) {
    LayerSpec spec = media_spec(0, 2, 60, at({{"opacity", c.opacity}}));
    spec.frames = [](long long) {
      cv::Mat m(1, 2, CV_8UC4);
      m.at<cv::Vec4b>(0, 0) = cv::Vec4b(200, 100, 50, 255);
      m.at<cv::Vec4b>(0, 1) = cv::Vec4b(200, 100, 50, 1);
      return m;
    };
    FakeDrawer d;
    StaticBitmapCache cache;
    cv::Mat canvas = clear_canvas(2, 1);
    render_layer_frame(canvas, spec, 0, 0.0, 2, 1, 30.0, cache, d);
    if (c.alpha_of_255 < 0) {
      EXPECT_EQ(opaque_pixels(canvas), 0) << c.opacity;
      continue;
    }
    EXPECT_EQ(canvas.at<cv::Vec4b>(0, 0)[3], c.alpha_of_255) << c.opacity;
    EXPECT_EQ(canvas.at<cv::Vec4b>(0, 1)[3], c.alpha_of_1) << c.opacity;
  }
}

TEST(LayerStep, PlacementAndClipping) {
  struct Case {
    double x, y;
    cv::Rect box;  // empty: nothing drawn
  } cases[] = {
      {0, 0, {30, 15, 40, 20}},   {1, 0, {80, 15, 20, 20}}, {-1, 0, {0, 15, 20, 20}},
      {0, 1, {30, 40, 40, 10}},   {3, 0, {}},               {0, -3, {}},
      {0.5, -0.5, {55, 2, 40, 20}},  // centre (75, 12.5): corner (55, 2.5) truncates to 2
  };
  for (const auto& c : cases) {
    FakeDrawer d;
    StaticBitmapCache cache;
    cv::Mat canvas = clear_canvas();
    render_layer_frame(canvas, media_spec(0, 2, 60, at({{"x", c.x}, {"y", c.y}})), 0, 0.0, 100, 50, 30.0, cache, d);
    if (c.box.empty()) {
      EXPECT_EQ(opaque_pixels(canvas), 0) << c.x << "," << c.y;
    } else {
      EXPECT_EQ(drawn_box(canvas), c.box) << c.x << "," << c.y;
      EXPECT_EQ(opaque_pixels(canvas), c.box.area()) << c.x << "," << c.y;
    }
  }
}

TEST(LayerStep, StaticTextIsDrawnOnceAndMovedAsABitmap) {
  FakeDrawer d;
  Json kfs = Json::array({{{"t", 0}, {"x", -0.5}, {"opacity", 0.5}}, {{"t", 1}, {"x", 0.5}, {"opacity", 0.5}}});
  const LayerSpec spec = text_spec(kfs, true);
  StaticBitmapCache cache;
  std::vector<cv::Rect> boxes;
  for (double t : {0.0, 0.5, 1.0}) {
    cv::Mat canvas = clear_canvas();
    render_layer_frame(canvas, spec, 3, t, 100, 50, 30.0, cache, d);
    boxes.push_back(drawn_box(canvas));
    // The fade works on a copy: the cached bitmap keeps its alpha, so every frame shows 127.
    EXPECT_EQ(canvas.at<cv::Vec4b>(25, boxes.back().x + 1)[3], 127) << t;
  }
  EXPECT_EQ(d.draws, 1);
  EXPECT_EQ(cache.count(3), 1u);
  EXPECT_EQ(boxes[0], cv::Rect(5, 15, 40, 20));
  EXPECT_EQ(boxes[1], cv::Rect(30, 15, 40, 20));
  EXPECT_EQ(boxes[2], cv::Rect(55, 15, 40, 20));
  // Not static: drawn on every frame.
  FakeDrawer moving;
  StaticBitmapCache fresh;
  for (double t : {0.0, 0.5, 1.0}) {
    cv::Mat canvas = clear_canvas();
    render_layer_frame(canvas, text_spec(kfs, false), 0, t, 100, 50, 30.0, fresh, moving);
  }
  EXPECT_EQ(moving.draws, 3);
  EXPECT_TRUE(fresh.empty());
}

TEST(LayerStep, TextAnimationOffsetsMoveTheLayer) {
  FakeDrawer d;
  d.state.offset_x = 0.2;
  d.state.offset_y = 0.4;
  StaticBitmapCache cache;
  cv::Mat canvas = clear_canvas();
  render_layer_frame(canvas, text_spec(at({{"x", 0.0}})), 0, 0.0, 100, 50, 30.0, cache, d);
  // Centre (50 + 0.2*50, 25 + 0.4*25) = (60, 35).
  EXPECT_EQ(drawn_box(canvas), cv::Rect(40, 25, 40, 20));
}

TEST(LayerStep, MaskGeometryOnlyWhenTheMaskMovesApart) {
  struct Case {
    Json kf;
    std::optional<MaskGeometry> expected;
  } cases[] = {
      {{{"t", 0}, {"x", 0.3}, {"scale", 1.5}}, std::nullopt},
      {{{"t", 0}, {"x", 0.3}, {"scale", 1.5}, {"mask_x", 0.3}, {"mask_w", 1.5}}, std::nullopt},
      {{{"t", 0}, {"x", 0.3}, {"scale", 1.5}, {"mask_w", 3.0}}, MaskGeometry{0.65, 0.5, 2.0, 1.0, 0.0}},
      {{{"t", 0}, {"scale", 0}, {"mask_h", 0.002}}, MaskGeometry{0.5, 0.5, 0.0, 2.0, 0.0}},
      {{{"t", 0}, {"mask_x", -1}, {"mask_rotation", 45}}, MaskGeometry{0.0, 0.5, 1.0, 1.0, 45.0}},
  };
  for (const auto& c : cases) {
    FakeDrawer d;
    LayerSpec spec = text_spec(Json::array({c.kf}));
    spec.mask = "rounded_rect";
    StaticBitmapCache cache;
    cv::Mat canvas = clear_canvas();
    render_layer_frame(canvas, spec, 0, 0.0, 100, 50, 30.0, cache, d);
    ASSERT_EQ(d.geometries.size(), 1u);
    const auto& g = d.geometries[0];
    ASSERT_EQ(g.has_value(), c.expected.has_value()) << c.kf.dump();
    if (!g) continue;
    EXPECT_NEAR(g->cx, c.expected->cx, 1e-12);
    EXPECT_NEAR(g->cy, c.expected->cy, 1e-12);
    EXPECT_NEAR(g->w, c.expected->w, 1e-12);
    EXPECT_NEAR(g->h, c.expected->h, 1e-12);
    EXPECT_NEAR(g->rotation, c.expected->rotation, 1e-12);
  }
}

TEST(LayerStep, FailuresPassThrough) {
  FakeDrawer d;
  StaticBitmapCache cache;
  cv::Mat canvas = clear_canvas();
  LayerSpec none = media_spec(0, 2, 60);
  none.frames = [](long long) { return cv::Mat(); };
  EXPECT_THROW(render_layer_frame(canvas, none, 0, 0.5, 100, 50, 30.0, cache, d), std::runtime_error);
  // A drawer's own failure reaches the caller unchanged.
  class Refusing : public FakeDrawer {
    cv::Mat render_shape_layer(const Json&, double, int) const override { throw std::domain_error("no shapes"); }
  } refusing;
  LayerSpec shape = text_spec(at({}));
  shape.type = "shape";
  EXPECT_THROW(render_layer_frame(canvas, shape, 0, 0.5, 100, 50, 30.0, cache, refusing), std::domain_error);
  // A media spec with no frames at all (frame_count 0) draws nothing and asks the source for nothing.
  LayerSpec empty = media_spec(0, 2, 0);
  empty.frames = [](long long) -> cv::Mat { throw std::logic_error("must not be asked"); };
  render_layer_frame(canvas, empty, 0, 0.5, 100, 50, 30.0, cache, d);
  EXPECT_EQ(opaque_pixels(canvas), 0);
}

}  // namespace
}  // namespace kovtan::compositing
