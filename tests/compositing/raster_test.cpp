#include "compositing/raster.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace kovtan::compositing {
namespace {

// A 40x20 opaque picture with a red top-left quadrant, the rest blue.
cv::Mat quadrant_picture() {
  cv::Mat m(20, 40, CV_8UC4, cv::Scalar(0, 0, 255, 255));
  m(cv::Rect(0, 0, 20, 10)).setTo(cv::Scalar(255, 0, 0, 255));
  return m;
}

TEST(RotateExpand, QuarterTurnsAreClockwiseOnScreenAndKeepTheirSize) {
  struct Case {
    double degrees;
    cv::Size size;
    cv::Point red;  // a pixel inside the red quadrant after the turn
  } cases[] = {
      {90, {20, 40}, {15, 5}},  // top-left goes to top-right
      {-90, {20, 40}, {5, 35}}, // ... or bottom-left
      {180, {40, 20}, {35, 15}},
  };
  for (const auto& c : cases) {
    cv::Mat out = rotate_expand(quadrant_picture(), c.degrees);
    EXPECT_EQ(out.size(), c.size) << c.degrees;
    EXPECT_EQ(out.at<cv::Vec4b>(c.red), cv::Vec4b(255, 0, 0, 255)) << c.degrees;
  }
}

TEST(RotateExpand, OtherAnglesGrowToTheBoundingBoxWithClearCorners) {
  cv::Mat out = rotate_expand(quadrant_picture(), 45);
  // |40 cos 45| + |20 sin 45| = 42.43 both ways.
  EXPECT_NEAR(out.cols, 43, 1);
  EXPECT_NEAR(out.rows, 43, 1);
  for (cv::Point corner : {cv::Point(0, 0), cv::Point(out.cols - 1, 0), cv::Point(0, out.rows - 1),
                           cv::Point(out.cols - 1, out.rows - 1)}) {
    EXPECT_EQ(out.at<cv::Vec4b>(corner), cv::Vec4b(0, 0, 0, 0));
  }
  EXPECT_EQ(out.at<cv::Vec4b>(out.rows / 2, out.cols / 2)[3], 255);
}

TEST(Raster, CompositeOverStraightAlpha) {
  cv::Mat canvas(1, 3, CV_8UC4, cv::Scalar(0, 0, 255, 255));
  cv::Mat src(1, 3, CV_8UC4);
  src.at<cv::Vec4b>(0, 0) = cv::Vec4b(255, 0, 0, 255);
  src.at<cv::Vec4b>(0, 1) = cv::Vec4b(255, 0, 0, 0);
  src.at<cv::Vec4b>(0, 2) = cv::Vec4b(255, 0, 0, 51);  // 20 %
  composite_over(canvas, src, 0, 0);
  EXPECT_EQ(canvas.at<cv::Vec4b>(0, 0), cv::Vec4b(255, 0, 0, 255));
  EXPECT_EQ(canvas.at<cv::Vec4b>(0, 1), cv::Vec4b(0, 0, 255, 255));
  EXPECT_EQ(canvas.at<cv::Vec4b>(0, 2), cv::Vec4b(51, 0, 204, 255));
}

// The frame loop draws on opaque frames in RGB and fades while compositing: every source alpha over every
// opacity must give the bytes of an RGBA canvas after scale_alpha_in_place.
TEST(Raster, OpaqueRgbCanvasAndFadeTableMatchTheRgbaPath) {
  cv::Mat src(16, 256, CV_8UC4), canvas_rgba(16, 256, CV_8UC4);
  for (int y = 0; y < 16; ++y) {
    for (int a = 0; a < 256; ++a) {
      src.at<cv::Vec4b>(y, a) = cv::Vec4b(y * 17, 255 - a, (a * 7 + y * 31) % 256, a);
      canvas_rgba.at<cv::Vec4b>(y, a) = cv::Vec4b((a * 3) % 256, y * 16 + 5, 200 - y * 9, 255);
    }
  }
  for (double opacity : {1.0, 0.5, 0.3, 0.0015}) {
    SCOPED_TRACE(opacity);
    cv::Mat faded = src.clone();
    if (opacity < 1.0) scale_alpha_in_place(faded, opacity);
    cv::Mat want = canvas_rgba.clone();
    composite_over(want, faded, 3, -2);
    cv::Mat rgba = canvas_rgba.clone(), rgb;
    ASSERT_TRUE(rgba_to_opaque_rgb(canvas_rgba, rgb));
    const AlphaTable table = alpha_table(opacity);
    composite_over(rgba, src, 3, -2, opacity < 1.0 ? &table : nullptr);
    composite_over(rgb, src, 3, -2, opacity < 1.0 ? &table : nullptr);
    EXPECT_EQ(cv::norm(rgba, want, cv::NORM_INF), 0.0);
    cv::Mat want_rgb;
    ASSERT_TRUE(rgba_to_opaque_rgb(want, want_rgb));  // the canvas stays opaque
    EXPECT_EQ(cv::norm(rgb, want_rgb, cv::NORM_INF), 0.0);
  }
  cv::Mat see_through = canvas_rgba.clone(), rgb;
  see_through.at<cv::Vec4b>(15, 255)[3] = 254;
  EXPECT_FALSE(rgba_to_opaque_rgb(see_through, rgb));
  EXPECT_EQ(rgb.at<cv::Vec3b>(15, 255), cv::Vec3b(see_through.at<cv::Vec4b>(15, 255)[0], see_through.at<cv::Vec4b>(15, 255)[1],
                                                   see_through.at<cv::Vec4b>(15, 255)[2]));
}

// Resampling an opaque picture skips the premultiplication (alpha is exactly 1): its bytes are those of the
// general path, which one slightly transparent pixel in a corner forces; away from that corner they agree.
TEST(Raster, OpaqueResizeEqualsTheGeneralPath) {
  cv::Mat opaque(37, 61, CV_8UC4);
  cv::randu(opaque, 0, 256);
  for (int y = 0; y < opaque.rows; ++y) {
    for (int x = 0; x < opaque.cols; ++x) opaque.at<cv::Vec4b>(y, x)[3] = 255;
  }
  cv::Mat general = opaque.clone();
  general.at<cv::Vec4b>(36, 60)[3] = 254;
  const cv::Rect away(0, 0, 24, 12);
  EXPECT_EQ(cv::norm(resize_lanczos(opaque, 30, 18)(away), resize_lanczos(general, 30, 18)(away), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(resize_lanczos(opaque, 90, 50)(away), resize_lanczos(general, 90, 50)(away), cv::NORM_INF), 0.0);
}

TEST(Raster, LanczosKeepsTransparentColourOutOfEdges) {
  // Transparent pixels carry green; a resize must not tint the opaque red half with it.
  cv::Mat m(8, 8, CV_8UC4, cv::Scalar(0, 255, 0, 0));
  m(cv::Rect(0, 0, 4, 8)).setTo(cv::Scalar(255, 0, 0, 255));
  cv::Mat out = resize_lanczos(m, 16, 16);
  for (int x = 0; x < 16; ++x) {
    const cv::Vec4b p = out.at<cv::Vec4b>(8, x);
    if (p[3] > 16) {
      EXPECT_LE(p[1], 8) << x;
    }
  }
  EXPECT_THROW(resize_lanczos(m, 0, 3), std::invalid_argument);
}

}  // namespace
}  // namespace kovtan::compositing
