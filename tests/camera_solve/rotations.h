// Rotations of the synthetic cameras the solve tests build, and how far apart two of them turn.
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>

#include <opencv2/core.hpp>

namespace kovtan::camsolve {

// A turn of `deg` degrees about the y axis.
inline cv::Matx33d rot_y(double deg) {
  const double a = deg * std::numbers::pi / 180.0;
  return cv::Matx33d(std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a));
}

// The angle in degrees of the rotation that takes A to B.
inline double rotation_error_deg(const cv::Matx33d& A, const cv::Matx33d& B) {
  const double c = std::clamp((cv::trace(A.t() * B) - 1.0) / 2.0, -1.0, 1.0);
  return std::acos(c) * 180.0 / std::numbers::pi;
}

}  // namespace kovtan::camsolve
