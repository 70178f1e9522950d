#include "camera_solve/initial_pair.h"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>

namespace kovtan::camsolve {

std::vector<int> _init_candidates(int F) {
  std::vector<int> out;
  const int step = std::max(1, F / 40);
  for (int j = 4; j < F; j += step) out.push_back(j);
  if (F - 1 >= 0 && (out.empty() || out.back() != F - 1)) out.push_back(F - 1);
  return out;
}

bool _pair_has_enough_points(std::size_t points, int essential_inliers, const SolveConfig& cfg) {
  return static_cast<double>(points) >= std::max(static_cast<double>(cfg.init_min_points), 0.5 * essential_inliers);
}

std::optional<InitialPair> _init_pair(const TrackArray& xy, const cv::Matx33d& K, const SolveConfig& cfg, double w) {
  const std::vector<bool> valid0 = _valid(xy, 0);
  for (int j : _init_candidates(xy.frames)) {
    const std::vector<bool> validj = _valid(xy, j);
    std::vector<int> shared;
    for (int k = 0; k < xy.features; ++k) {
      if (valid0[k] && validj[k]) shared.push_back(k);
    }
    if (static_cast<double>(shared.size()) < 1.5 * cfg.init_min_points) return std::nullopt;
    std::vector<cv::Point2d> p0, pj;
    std::vector<double> shift;
    for (int k : shared) {
      p0.emplace_back(xy.at(0, k).x, xy.at(0, k).y);
      pj.emplace_back(xy.at(j, k).x, xy.at(j, k).y);
      shift.push_back(std::hypot(pj.back().x - p0.back().x, pj.back().y - p0.back().y));
    }
    if (_median(shift) < cfg.init_min_disparity * w) continue;

    cv::Mat e_mask;
    const cv::Mat E = cv::findEssentialMat(p0, pj, cv::Mat(K), cv::RANSAC, 0.999, 1.0, e_mask);
    if (E.empty() || E.rows != 3 || E.cols != 3) continue;
    const int e_in = cv::countNonZero(e_mask);
    cv::Mat h_mask;
    cv::findHomography(p0, pj, cv::RANSAC, 1.5, h_mask);
    if (!h_mask.empty() && cv::countNonZero(h_mask) > 0.8 * e_in) continue;

    cv::Mat R_mat, t_mat, pose_mask = e_mask.clone();
    cv::recoverPose(E, p0, pj, cv::Mat(K), R_mat, t_mat, pose_mask);
    InitialPair pair;
    pair.j = j;
    pair.R = cv::Matx33d(R_mat);
    pair.t = cv::Vec3d(t_mat.at<double>(0), t_mat.at<double>(1), t_mat.at<double>(2));
    const std::vector<Pose> poses = {Pose{}, Pose{pair.R, pair.t}};
    for (std::size_t k = 0; k < shared.size(); ++k) {
      if (pose_mask.at<uchar>(static_cast<int>(k)) == 0) continue;
      const cv::Vec2d a(p0[k].x, p0[k].y), b(pj[k].x, pj[k].y);
      const std::optional<cv::Vec3d> X = _triangulate(K, poses, {a, b});
      if (!X) continue;
      const auto [q0, d0] = _project(K, poses[0].R, poses[0].t, {*X});
      const auto [qj, dj] = _project(K, pair.R, pair.t, {*X});
      if (d0[0] <= 0 || dj[0] <= 0) continue;
      if (cv::norm(q0[0] - a) > cfg.reproj_px || cv::norm(qj[0] - b) > cfg.reproj_px) continue;
      if (_ray_angle(poses[0].R, poses[0].t, pair.R, pair.t, *X) < 1.0) continue;
      pair.X.set(shared[k], *X);
    }
    if (_pair_has_enough_points(pair.X.size(), e_in, cfg)) return pair;
  }
  return std::nullopt;
}

}  // namespace kovtan::camsolve
