#include "camera_solve/camera_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <Eigen/Dense>

namespace kovtan::camsolve {

TrackArray::TrackArray(int f, int n)
    : frames(f),
      features(n),
      xy(static_cast<std::size_t>(f) * static_cast<std::size_t>(n),
         cv::Point2f(std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN())) {}

void PointMap::set(int feature, const cv::Vec3d& p) {
  auto [it, inserted] = pts_.insert_or_assign(feature, p);
  if (inserted) ids_.push_back(feature);
}

cv::Matx33d intrinsics(double f, double w, double h) { return cv::Matx33d(f, 0, w / 2, 0, f, h / 2, 0, 0, 1.0); }

std::pair<std::vector<cv::Vec2d>, std::vector<double>> _project(const cv::Matx33d& K, const cv::Matx33d& R,
                                                               const cv::Vec3d& t, const std::vector<cv::Vec3d>& X) {
  std::vector<cv::Vec2d> uv;
  std::vector<double> depth;
  uv.reserve(X.size());
  depth.reserve(X.size());
  for (const cv::Vec3d& p : X) {
    const cv::Vec3d c = R * p + t;
    const double z = std::abs(c[2]) >= 1e-9 ? c[2] : 1e-9;
    uv.emplace_back(K(0, 0) * c[0] / z + K(0, 2), K(1, 1) * c[1] / z + K(1, 2));
    depth.push_back(c[2]);
  }
  return {uv, depth};
}

std::optional<cv::Vec3d> _triangulate(const cv::Matx33d& K, const std::vector<Pose>& poses,
                                      const std::vector<cv::Vec2d>& pts) {
  const std::size_t n = std::min(poses.size(), pts.size());
  if (n == 0) return std::nullopt;
  Eigen::MatrixXd A(2 * n, 4);
  for (std::size_t v = 0; v < n; ++v) {
    cv::Matx34d Rt;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) Rt(r, c) = poses[v].R(r, c);
      Rt(r, 3) = poses[v].t[r];
    }
    const cv::Matx34d P = K * Rt;
    for (int c = 0; c < 4; ++c) {
      A(2 * v, c) = pts[v][0] * P(2, c) - P(0, c);
      A(2 * v + 1, c) = pts[v][1] * P(2, c) - P(1, c);
    }
  }
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeFullV);
  const Eigen::Vector4d X = svd.matrixV().col(3);
  if (std::abs(X[3]) < 1e-12) return std::nullopt;
  return cv::Vec3d(X[0] / X[3], X[1] / X[3], X[2] / X[3]);
}

double _ray_angle(const cv::Matx33d& R1, const cv::Vec3d& t1, const cv::Matx33d& R2, const cv::Vec3d& t2,
                  const cv::Vec3d& X) {
  const cv::Vec3d C1 = -(R1.t() * t1);
  const cv::Vec3d C2 = -(R2.t() * t2);
  const cv::Vec3d a = X - C1;
  const cv::Vec3d b = X - C2;
  double c = a.dot(b) / (cv::norm(a) * cv::norm(b) + 1e-12);
  c = std::clamp(c, -1.0, 1.0);
  return std::acos(c) * (180.0 / std::numbers::pi);
}

double _median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

std::vector<bool> _valid(const TrackArray& xy, int i) {
  std::vector<bool> out(static_cast<std::size_t>(xy.features));
  for (int k = 0; k < xy.features; ++k) out[k] = !std::isnan(xy.at(i, k).x);
  return out;
}

}  // namespace kovtan::camsolve
