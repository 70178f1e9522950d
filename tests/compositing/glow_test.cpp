#include "compositing/glow.h"

#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "compositing/raster.h"

namespace kovtan::compositing {
namespace {

cv::Mat block(int w, int h, cv::Scalar fill) {
  cv::Mat img(h, w, CV_8UC4, cv::Scalar::all(0));
  img(cv::Rect(w / 4, h / 4, w / 2, h / 2)).setTo(fill);
  return img;
}

TEST(Glow, SizesAndStrengths) {
  struct Case {
    const char* name;
    int w, h;
    double strength;
    int out_w, out_h;
  };
  const Case cases[] = {
      {"200 x 100 at 1", 200, 100, 1.0, 224, 124},
      {"10 x 10 takes the floor of 2", 10, 10, 1.0, 22, 22},
      {"640 x 180 at 2", 640, 180, 2.0, 640 + 84, 180 + 84},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat img = block(c.w, c.h, cv::Scalar(255, 255, 255, 255));
    const cv::Mat out = _apply_glow(img, {255, 0, 0, 255}, c.strength);
    EXPECT_EQ(out.cols, c.out_w);
    EXPECT_EQ(out.rows, c.out_h);
  }
  // The boost factor 1.4 + 0.6 * 2.0 lies just below 2.6: 50 becomes 129, not 130; strength 1 doubles, capped.
  EXPECT_EQ(glow_alpha_table(2.0)[50], 129);
  EXPECT_EQ(glow_alpha_table(1.0)[100], 200);
  EXPECT_EQ(glow_alpha_table(1.0)[200], 255);
}

TEST(Glow, NoStrengthReturnsTheVeryImage) {
  const cv::Mat img = block(20, 20, cv::Scalar(9, 9, 9, 255));
  for (double s : {0.0, -1.0}) {
    const cv::Mat out = _apply_glow(img, {255, 0, 0, 255}, s);
    EXPECT_EQ(out.data, img.data) << s;
    EXPECT_EQ(out.size(), img.size());
  }
}

TEST(Glow, HaloIsTintedAndTheImageSitsOnTopAtThePad) {
  const cv::Mat img = block(200, 100, cv::Scalar(255, 255, 255, 255));
  const cv::Mat out = _apply_glow(img, {0, 200, 255, 255}, 1.0);
  const int pad = 12;
  // Just outside the block, in what was transparent: the tint's hue, partly opaque.
  const cv::Vec4b near = out.at<cv::Vec4b>(pad + 50, pad + 50 - 3);
  EXPECT_GT(near[3], 0);
  EXPECT_EQ(near[0], 0);
  EXPECT_GT(near[2], near[1] / 2);
  // The image's own pixels are unchanged where it is opaque, and the far corner stays empty.
  EXPECT_EQ(out.at<cv::Vec4b>(pad + 50, pad + 100), cv::Vec4b(255, 255, 255, 255));
  EXPECT_EQ(out.at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 0, 0));
  // A fully transparent image glows to nothing.
  const cv::Mat clear(30, 40, CV_8UC4, cv::Scalar::all(0));
  const cv::Mat none = _apply_glow(clear, {255, 0, 0, 255}, 1.0);
  EXPECT_EQ(none.size(), cv::Size(40 + 12, 30 + 12));
  EXPECT_EQ(cv::countNonZero(none.reshape(1)), 0);
}

// The halo is the glow's own colour wherever it shows, fading only in alpha; laid over a mid grey it
// lightens the grey towards that colour, never darkens it.
TEST(Glow, AGlowLightensTowardsItsColour) {
  struct Case {
    const char* name;
    motion_graphics::Rgba colour;
  };
  const Case cases[] = {{"cyan", {0, 255, 255, 255}}, {"white", {255, 255, 255, 255}}, {"orange", {255, 160, 0, 90}}};
  const cv::Mat img = block(120, 60, cv::Scalar(255, 255, 255, 255));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat out = _apply_glow(img, c.colour, 1.0);
    const int pad = (out.cols - img.cols) / 2;
    int halo_pixels = 0;
    for (int y = 0; y < out.rows; ++y) {
      for (int x = 0; x < out.cols; ++x) {
        const cv::Vec4b p = out.at<cv::Vec4b>(y, x);
        const bool under_text = x >= pad + 30 && x < pad + 90 && y >= pad + 15 && y < pad + 45;
        if (p[3] == 0 || under_text) continue;
        ++halo_pixels;
        ASSERT_EQ(cv::Vec3b(p[0], p[1], p[2]), cv::Vec3b(c.colour[0], c.colour[1], c.colour[2])) << x << "," << y;
      }
    }
    EXPECT_GT(halo_pixels, 1000);
    cv::Mat frame(out.size(), CV_8UC4, cv::Scalar(128, 128, 128, 255));
    composite_over(frame, out, 0, 0);
    // One pixel left of the block: lighter wherever the colour is lighter than the grey.
    const cv::Vec4b near = frame.at<cv::Vec4b>(pad + 30, pad + 30 - 2);
    for (int k = 0; k < 3; ++k) {
      if (c.colour[k] > 128) {
        EXPECT_GT(near[k], 128 + (c.colour[k] - 128) / 4) << "channel " << k;
      } else if (c.colour[k] < 128) {
        EXPECT_LT(near[k], 128) << "channel " << k;
      }
    }
  }
}

TEST(Glow, HalosAreRememberedByAlphaColourAndStrength) {
  const cv::Mat white = block(60, 40, cv::Scalar(255, 255, 255, 255));
  const cv::Mat red = block(60, 40, cv::Scalar(255, 0, 0, 255));  // same alpha channel
  const std::size_t before = glow_halo_cache_size();
  const cv::Mat a = _apply_glow(white, {0, 255, 0, 255}, 1.25);
  EXPECT_EQ(glow_halo_cache_size(), before + 1);
  const cv::Mat b = _apply_glow(red, {0, 255, 0, 255}, 1.25);
  EXPECT_EQ(glow_halo_cache_size(), before + 1) << "the second call reuses the halo";
  EXPECT_NE(a.data, b.data);
  const cv::Mat c = _apply_glow(white, {0, 255, 0, 128}, 1.25);
  EXPECT_EQ(glow_halo_cache_size(), before + 2) << "alpha of the colour is part of the key";
  EXPECT_EQ(cv::norm(a, c, cv::NORM_INF), 0.0) << "with the same halo pixels";

  const cv::Mat small = block(10, 10, cv::Scalar(255, 255, 255, 255));
  for (int i = 0; glow_halo_cache_size() < GLOW_HALO_CACHE_MAX; ++i) {
    _apply_glow(small, {255, 255, 255, 255}, 1.0 + i * 1e-6);
  }
  _apply_glow(small, {1, 2, 3, 255}, 1.0);
  EXPECT_EQ(glow_halo_cache_size(), 1u);
}

TEST(Glow, AHugeStrengthFailsBeforeAllocating) {
  const cv::Mat img = block(100, 100, cv::Scalar(255, 255, 255, 255));
  try {
    _apply_glow(img, {255, 255, 255, 255}, 1e7);
    ADD_FAILURE();
  } catch (const RenderError& e) {
    EXPECT_NE(std::string(e.what()).find("glow_strength"), std::string::npos);
  }
}

}  // namespace
}  // namespace kovtan::compositing
