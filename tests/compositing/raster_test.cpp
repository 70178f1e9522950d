#include "compositing/raster.h"

#include <gtest/gtest.h>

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
