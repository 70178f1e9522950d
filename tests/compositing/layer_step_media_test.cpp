// The layer step on frames decoded by ffmpeg, driven the way the frame loop drives it: output frame times
// fi / fps in order, the layer's frames read forward from a raw-frame stream.
#include "compositing/layer_step.h"

#include <gtest/gtest.h>

#include "compositing/frame_stream.h"
#include "support/media_fixtures.h"

namespace kovtan::compositing {
namespace {

// 60 frames at 30 fps, 32x16; frame n has red 4 * n, green and blue 0 (lossless).
std::string counted_60() {
  return testing::custom_media_fixture(
      "counted_60f_32x16.mkv", {"-f", "lavfi", "-i",
                                "color=c=black:s=32x16:r=30:d=2,format=rgb24,geq=r='N*4':g='0':b='0'", "-c:v", "png"});
}

const cv::Scalar kBlue(0, 0, 255, 255);

LayerSpec stream_spec(FrameStream& stream, double start, double end, Json keyframes) {
  LayerSpec s;
  s.type = "media";
  s.start_time = start;
  s.end_time = end;
  s.keyframes = std::move(keyframes);
  s.frame_count = 60;
  s.frames = [&stream](long long n) { return stream[n]; };
  return s;
}

TEST(LayerStepOnDecodedFrames, WindowEndsBeforeItsEndAndTheLastFrameHolds) {
  auto stream = _extract_frames_raw(counted_60(), 30.0, 2.0, 32, 16, false);
  const LayerSpec spec = stream_spec(*stream, 1.0, 3.0, Json::array({{{"t", 0}}}));
  StaticBitmapCache cache;
  int drawn = 0;
  for (int fi = 0; fi <= 100; ++fi) {
    const double t = fi / 30.0;
    cv::Mat canvas(48, 96, CV_8UC4, kBlue);
    render_layer_frame(canvas, spec, 0, t, 96, 48, 30.0, cache);
    const cv::Vec4b centre = canvas.at<cv::Vec4b>(24, 48);
    const bool visible = fi >= 30 && fi < 90;
    if (!visible) {
      EXPECT_EQ(centre, cv::Vec4b(0, 0, 255, 255)) << "t " << t;
      continue;
    }
    ++drawn;
    // Output frame fi shows the layer's frame fi - 30, counted in whole frames: (fi / 30 - 1) * 30 lands a
    // hair below some whole numbers, and those frames must not show the frame before.
    long long n = std::min<long long>(fi - 30, 59);
    EXPECT_EQ(centre, cv::Vec4b(static_cast<unsigned char>(4 * n), 0, 0, 255)) << "t " << t;
    if (fi == 30) {
      EXPECT_EQ(centre[0], 0) << "window start shows frame 0";
    }
    if (fi == 89) {
      EXPECT_EQ(centre[0], 4 * 59) << "the window's last frame shows frame 59";
    }
  }
  EXPECT_EQ(drawn, 60);
}

int changed_pixels(const cv::Mat& canvas) {
  int n = 0;
  for (int r = 0; r < canvas.rows; ++r) {
    for (int c = 0; c < canvas.cols; ++c) n += canvas.at<cv::Vec4b>(r, c) != cv::Vec4b(0, 0, 255, 255);
  }
  return n;
}

// Hands back the bitmap it is asked to mask, so a test can see the layer after its rotation.
class CapturingMask : public LayerDrawer {
 public:
  mutable cv::Mat seen;
  cv::Mat apply_mask(const cv::Mat& img, const std::string&, int, double,
                     const std::optional<MaskGeometry>&) const override {
    seen = img.clone();
    return img.clone();
  }
};

TEST(LayerStepOnDecodedFrames, RotationAboveAHundredthGrowsWithTransparentCorners) {
  struct Case {
    double rotation;
    bool grown;
  } cases[] = {{0.01, false}, {0.011, true}, {-20.0, true}};
  for (const auto& c : cases) {
    auto stream = _extract_frames_raw(counted_60(), 30.0, 2.0, 32, 16, false);
    LayerSpec spec = stream_spec(*stream, 0.0, 2.0, Json::array({{{"t", 0}, {"rotation", c.rotation}}}));
    spec.mask = "circle";
    CapturingMask drawer;
    StaticBitmapCache cache;
    cv::Mat canvas(48, 96, CV_8UC4, kBlue);
    render_layer_frame(canvas, spec, 0, 0.5, 96, 48, 30.0, cache, drawer);
    const cv::Mat& img = drawer.seen;
    if (!c.grown) {
      EXPECT_EQ(img.size(), cv::Size(32, 16));
      continue;
    }
    EXPECT_GT(img.cols, 32) << c.rotation;
    EXPECT_GT(img.rows, 16) << c.rotation;
    EXPECT_EQ(img.at<cv::Vec4b>(0, 0)[3], 0) << c.rotation;
    EXPECT_EQ(img.at<cv::Vec4b>(img.rows - 1, img.cols - 1)[3], 0) << c.rotation;
    EXPECT_EQ(img.at<cv::Vec4b>(img.rows / 2, img.cols / 2), cv::Vec4b(4 * 15, 0, 0, 255)) << c.rotation;
  }
}

TEST(LayerStepOnDecodedFrames, ScaleOpacityAndClipping) {
  struct Case {
    const char* name;
    Json kf;
    std::function<void(const cv::Mat&)> check;
  } cases[] = {
      {"scale 0", {{"t", 0}, {"scale", 0}}, [](const cv::Mat& c) { EXPECT_EQ(changed_pixels(c), 1); }},
      {"scale 1", {{"t", 0}}, [](const cv::Mat& c) { EXPECT_EQ(changed_pixels(c), 32 * 16); }},
      {"opacity 0.5", {{"t", 0}, {"opacity", 0.5}},
       [](const cv::Mat& c) {
         const cv::Vec4b p = c.at<cv::Vec4b>(24, 48);
         EXPECT_NEAR(p[2], 128, 1);  // alpha 127 over opaque blue
         EXPECT_NEAR(p[0], 4 * 15 * 127 / 255.0, 1);
       }},
      {"x = 1", {{"t", 0}, {"x", 1}},
       [](const cv::Mat& c) {
         EXPECT_EQ(changed_pixels(c), 16 * 16);  // only the left half is on the canvas
         EXPECT_EQ(c.at<cv::Vec4b>(24, 95), cv::Vec4b(4 * 15, 0, 0, 255));
         EXPECT_EQ(c.at<cv::Vec4b>(24, 79), cv::Vec4b(0, 0, 255, 255));
       }},
  };
  for (const auto& c : cases) {
    auto stream = _extract_frames_raw(counted_60(), 30.0, 2.0, 32, 16, false);
    const LayerSpec spec = stream_spec(*stream, 0.0, 2.0, Json::array({c.kf}));
    StaticBitmapCache cache;
    cv::Mat canvas(48, 96, CV_8UC4, kBlue);
    render_layer_frame(canvas, spec, 0, 0.5, 96, 48, 30.0, cache);
    SCOPED_TRACE(c.name);
    c.check(canvas);
  }
}

}  // namespace
}  // namespace kovtan::compositing
