// The camera model of the solve: a pinhole with one focal length, the principal point at the frame centre
// and no distortion. A pose (R, t) maps a world point p to camera coordinates R·p + t; the world frame is
// the first sampled frame's camera. Also the track array the solve works on and the point map it grows.
// Thread-safety: the free functions are pure and safe from any thread.
#pragma once

#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace kovtan::camsolve {

// Frames × features × (x, y) in pixels of the working size, 32-bit reals, NaN where a feature is not
// tracked in a frame.
struct TrackArray {
  int frames = 0;
  int features = 0;
  std::vector<cv::Point2f> xy;  // row-major: frame i, feature k at i * features + k

  TrackArray() = default;
  TrackArray(int f, int n);
  cv::Point2f& at(int i, int k) { return xy[static_cast<std::size_t>(i) * features + k]; }
  const cv::Point2f& at(int i, int k) const { return xy[static_cast<std::size_t>(i) * features + k]; }
};

struct Pose {
  cv::Matx33d R = cv::Matx33d::eye();
  cv::Vec3d t = {0, 0, 0};
};

// Feature index → 3-D world point, iterated in the order the points were first set.
class PointMap {
 public:
  void set(int feature, const cv::Vec3d& p);
  bool contains(int feature) const { return pts_.count(feature) != 0; }
  const cv::Vec3d& at(int feature) const { return pts_.at(feature); }
  const std::vector<int>& ids() const { return ids_; }
  std::size_t size() const { return ids_.size(); }

 private:
  std::vector<int> ids_;
  std::unordered_map<int, cv::Vec3d> pts_;
};

// The intrinsic matrix K: rows [f, 0, w/2], [0, f, h/2], [0, 0, 1]; an odd size gives a half-pixel centre.
cv::Matx33d intrinsics(double f, double w, double h);

// Pixels and depths of world points seen by pose (R, t). A depth within 1e-9 of 0 divides by +1e-9; the
// returned depth is the unguarded one.
std::pair<std::vector<cv::Vec2d>, std::vector<double>> _project(const cv::Matx33d& K, const cv::Matx33d& R,
                                                               const cv::Vec3d& t, const std::vector<cv::Vec3d>& X);

// Linear triangulation (DLT in pixels, no weights) from the views paired in order; absent when the
// homogeneous solution lies at infinity (|w| < 1e-12).
std::optional<cv::Vec3d> _triangulate(const cv::Matx33d& K, const std::vector<Pose>& poses,
                                      const std::vector<cv::Vec2d>& pts);

// Degrees between the rays from both camera centres to X; a ray of length 0 gives exactly 90.
double _ray_angle(const cv::Matx33d& R1, const cv::Vec3d& t1, const cv::Matx33d& R2, const cv::Vec3d& t2,
                  const cv::Vec3d& X);

// The median of a non-empty list; for an even count the mean of the two middle values.
double _median(std::vector<double> v);

// Per feature, whether its x in frame i is a number (y is not looked at).
std::vector<bool> _valid(const TrackArray& xy, int i);

}  // namespace kovtan::camsolve
