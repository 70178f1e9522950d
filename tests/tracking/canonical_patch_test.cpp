#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "tracking/canonical_patch.h"
#include "tracking/rect_quad.h"

namespace kovtan::trackpro {
namespace {

cv::Mat noise_frame(int w, int h, int seed) {
  cv::Mat m(h, w, CV_8U);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

TEST(CanonicalPatchTest, CanonicalSizes) {
  struct Case {
    std::string name;
    Quad q;
    int long_side;
    CanonSize want;
  };
  // Top edge 100, bottom edge 60, both sides 50 long (sqrt(20^2 + 2100)).
  const Quad trapezoid50{cv::Point2f(0, 0), cv::Point2f(100, 0), cv::Point2f(80, 45.825757f),
                         cv::Point2f(20, 45.825757f)};
  const Case cases[] = {
      {"100x100", rect(5, 5, 100, 100), 96, {96, 96}},
      {"200x50", rect(0, 0, 200, 50), 96, {96, 24}},
      {"200x20 raised to 16", rect(0, 0, 200, 20), 96, {96, 16}},
      {"128x41 half to even", rect(0, 0, 128, 41), 64, {64, 20}},
      {"128x43", rect(0, 0, 128, 43), 64, {64, 22}},
      {"trapezoid 100/60 by 50", trapezoid50, 96, {96, 60}},
      {"all corners equal", rect(7, 7, 0, 0), 96, {16, 16}},
      {"long side 10", rect(0, 0, 300, 100), 10, {16, 16}},
  };
  for (const auto& c : cases) EXPECT_EQ(_canon_size(c.q, c.long_side), c.want) << c.name;
  EXPECT_THROW(_canon_size(rect(NAN, 0, 10, 10), 96), std::invalid_argument);
}

TEST(CanonicalPatchTest, CornersAndHomography) {
  const Quad corners = _canon_corners(64, 32);
  const Quad want{cv::Point2f(0, 0), cv::Point2f(63, 0), cv::Point2f(63, 31), cv::Point2f(0, 31)};
  EXPECT_EQ(corners, want);
  const Quad q{cv::Point2f(10, 20), cv::Point2f(80, 25), cv::Point2f(75, 60), cv::Point2f(12, 55)};
  const Quad mapped = _apply(_canon_h(q, 64, 32), corners);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(mapped[i].x, q[i].x, 1e-4);
    EXPECT_NEAR(mapped[i].y, q[i].y, 1e-4);
  }
}

TEST(CanonicalPatchTest, PatchSamplesTheFrame) {
  const cv::Mat frame = noise_frame(120, 80, 7);
  // Every sample falls on a pixel centre: the patch is the frame's rows 20..51, columns 10..73.
  const cv::Mat exact = _patch(frame, rect(10, 20, 63, 31), 64, 32);
  ASSERT_EQ(exact.size(), cv::Size(64, 32));
  ASSERT_EQ(exact.type(), CV_8U);
  EXPECT_EQ(cv::norm(exact, frame(cv::Rect(10, 20, 64, 32)), cv::NORM_INF), 0.0);
  // The box quad of a 64x32 box is resampled with a step of 64/63 and is therefore not the frame.
  EXPECT_GT(cv::norm(_patch(frame, rect(10, 20, 64, 32), 64, 32), frame(cv::Rect(10, 20, 64, 32)), cv::NORM_INF),
            0.0);

  // Off the right edge: a full patch whose right-hand columns repeat the last column.
  const cv::Mat off = _patch(frame, rect(100, 10, 31, 15), 32, 16);
  ASSERT_EQ(off.size(), cv::Size(32, 16));
  for (int c = 20; c < 32; ++c) {
    EXPECT_EQ(cv::norm(off.col(c), frame(cv::Rect(119, 10, 1, 16)), cv::NORM_INF), 0.0) << "column " << c;
  }

  cv::Mat colour(80, 120, CV_8UC3, cv::Scalar(10, 200, 30));
  const cv::Mat cp = _patch(colour, rect(10, 20, 63, 31), 64, 32);
  EXPECT_EQ(cp.type(), CV_8UC3);
  EXPECT_EQ(cp.at<cv::Vec3b>(5, 5), cv::Vec3b(10, 200, 30));
}

TEST(CanonicalPatchTest, NormalisedCorrelation) {
  const cv::Mat a = noise_frame(64, 32, 1);
  const cv::Mat b = noise_frame(64, 32, 2);
  cv::Mat inverse = 255 - a;
  cv::Mat gained;
  a.convertTo(gained, CV_32F, 0.5, 40);
  cv::Mat as_float;
  a.convertTo(as_float, CV_32F);
  const cv::Mat uniform(32, 64, CV_8U, cv::Scalar(90));
  const cv::Mat tall = noise_frame(32, 64, 3);

  struct Case {
    std::string name;
    cv::Mat x, y;
    double want;
    double tol;
  };
  const Case cases[] = {
      {"self", a, a, 1.0, 1e-5},
      {"inverse", a, inverse, -1.0, 1e-5},
      {"uniform", uniform, a, 0.0, 0.0},
      {"no value", cv::Mat(), a, 0.0, 0.0},
      {"shapes 32x64 and 64x32", a, tall, 0.0, 0.0},
      {"8-bit against float", a, as_float, 1.0, 1e-5},
  };
  for (const auto& c : cases) EXPECT_NEAR(_ncc(c.x, c.y), c.want, c.tol) << c.name;
  // Gain and offset do not change the score against another patch.
  EXPECT_NEAR(_ncc(gained, b), _ncc(a, b), 1e-5);
}

}  // namespace
}  // namespace kovtan::trackpro
