// Frames drawn in memory for tracking tests: a square of random 8-px colour cells (plenty of corners and a
// distinctive appearance) placed, turned and scaled over a smooth background, with its true corners known.
#pragma once

#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tracking/quad.h"

namespace kovtan::trackpro::testing {

// A smooth colour gradient: no corners for a feature detector to find.
inline cv::Mat smooth_background(int w, int h) {
  cv::Mat bg(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
      bg.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(70 + 60 * fx), cv::saturate_cast<uchar>(90 + 50 * fy),
                                         cv::saturate_cast<uchar>(150 - 40 * fx * fy));
    }
  }
  return bg;
}

// side x side pixels of random 8 x 8 cells.
inline cv::Mat cell_texture(int side, unsigned seed) {
  cv::RNG rng(seed);
  cv::Mat t(side, side, CV_8UC3);
  for (int y = 0; y < side; y += 8) {
    for (int x = 0; x < side; x += 8) {
      const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
      t(cv::Rect(x, y, std::min(8, side - x), std::min(8, side - y))).setTo(colour);
    }
  }
  return t;
}

// Where a texture of `side` pixels lands when centred on `centre`, turned by `deg` (clockwise on screen)
// and scaled: the 2 x 3 map from texture pixels to frame pixels.
inline cv::Mat placement(int side, cv::Point2d centre, double deg, double scale) {
  const double a = deg * CV_PI / 180.0;
  const double c = std::cos(a) * scale, s = std::sin(a) * scale;
  const double h = (side - 1) / 2.0;  // texture centre in pixel-centre coordinates
  cv::Mat M = (cv::Mat_<double>(2, 3) << c, -s, centre.x - (c * h - s * h), s, c, centre.y - (s * h + c * h));
  return M;
}

// The texture's outer edges (half a pixel beyond its outer pixel centres) through the placement.
inline Quad placed_quad(int side, const cv::Mat& M) {
  const float lo = -0.5f, hi = static_cast<float>(side) - 0.5f;
  return _apply(M, Quad{cv::Point2f(lo, lo), cv::Point2f(hi, lo), cv::Point2f(hi, hi), cv::Point2f(lo, hi)});
}

// Draws the texture onto a copy of `background`; returns the frame and the square's true corners.
inline cv::Mat draw_square(const cv::Mat& background, const cv::Mat& texture, cv::Point2d centre, double deg,
                           double scale, Quad* corners = nullptr) {
  cv::Mat frame = background.clone();
  const cv::Mat M = placement(texture.cols, centre, deg, scale);
  cv::warpAffine(texture, frame, M, frame.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
  if (corners) *corners = placed_quad(texture.cols, M);
  return frame;
}

inline cv::Mat to_gray(const cv::Mat& bgr) {
  cv::Mat g;
  cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
  return g;
}

inline double max_corner_error(const Quad& a, const Quad& b) {
  double e = 0.0;
  for (int i = 0; i < 4; ++i) e = std::max(e, static_cast<double>(cv::norm(a[i] - b[i])));
  return e;
}

}  // namespace kovtan::trackpro::testing
