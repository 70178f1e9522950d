#include "camera_solve/solve_result.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include <opencv2/calib3d.hpp>

#include "common/pycompat.h"

namespace kovtan::camsolve {

namespace {

Json round_list(const std::vector<double>& v, int digits) {
  Json out = Json::array();
  for (double x : v) out.push_back(pycompat::py_round(x, digits));
  return out;
}

}  // namespace

Json _pack_3d(const Solution3d& sol, const TrackArray& xy, double w, const SolveConfig& cfg) {
  const int F = xy.frames;
  const double f = sol.f;
  std::vector<int> ids = sol.X.ids();
  std::sort(ids.begin(), ids.end());
  std::vector<cv::Vec3d> pts;
  for (int k : ids) pts.push_back(sol.X.at(k));

  std::vector<double> seen0_z, all_z;
  for (std::size_t n = 0; n < ids.size(); ++n) {
    all_z.push_back(pts[n][2]);
    if (!std::isnan(xy.at(0, ids[n]).x)) seen0_z.push_back(pts[n][2]);
  }
  std::vector<double> depth;
  for (double z : seen0_z.size() >= 8 ? seen0_z : all_z) {
    if (z > 0) depth.push_back(z);
  }
  const double s = depth.empty() ? 1.0 : f / _median(depth);

  std::vector<int> frames;
  std::vector<std::array<double, 6>> solved;
  for (const auto& [i, pose] : sol.poses) {
    cv::Mat rvec;
    cv::Rodrigues(cv::Mat(pose.R, true), rvec);
    frames.push_back(i);
    solved.push_back({rvec.at<double>(0), rvec.at<double>(1), rvec.at<double>(2), pose.t[0] * s, pose.t[1] * s,
                      pose.t[2] * s});
  }
  Json cameras = Json::array();
  std::size_t b = 0;
  for (int i = 0; i < F; ++i) {
    while (b < frames.size() && frames[b] < i) ++b;
    std::array<double, 6> v;
    if (b < frames.size() && frames[b] == i) {
      v = solved[b];
    } else if (b >= frames.size()) {
      v = solved.back();
    } else {
      const std::size_t a = b - 1;
      const double u = static_cast<double>(i - frames[a]) / (frames[b] - frames[a]);
      for (int c = 0; c < 6; ++c) v[c] = solved[a][c] + u * (solved[b][c] - solved[a][c]);
    }
    std::vector<double> cam = {v[0], v[1], v[2], v[3] / w, v[4] / w, v[5] / w, f / w};
    cameras.push_back(round_list(cam, 6));
  }

  // The longest-lived points in front of frame 0, at most one per cell of a w/10 grid past the first half.
  std::vector<int> life(ids.size(), 0);
  for (std::size_t n = 0; n < ids.size(); ++n) {
    for (int i = 0; i < F; ++i) life[n] += !std::isnan(xy.at(i, ids[n]).x);
  }
  std::vector<std::size_t> order(ids.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t c) { return life[a] > life[c]; });
  const cv::Matx33d K0 = intrinsics(f, w, w);
  std::vector<std::size_t> chosen;
  std::set<std::pair<long long, long long>> cells;
  const double cell = w / 10;
  for (std::size_t n : order) {
    if (static_cast<int>(chosen.size()) >= cfg.max_points_out) break;
    if (pts[n][2] <= 0) continue;
    const auto [uv, d] = _project(K0, cv::Matx33d::eye(), {0, 0, 0}, {pts[n]});
    const std::pair<long long, long long> c = {static_cast<long long>(std::floor(uv[0][0] / cell)),
                                               static_cast<long long>(std::floor(uv[0][1] / cell))};
    if (cells.count(c) && static_cast<int>(chosen.size()) > cfg.max_points_out / 2) continue;
    cells.insert(c);
    chosen.push_back(n);
  }
  Json points = Json::array();
  for (std::size_t n : chosen) points.push_back(round_list({pts[n][0] * s / w, pts[n][1] * s / w, pts[n][2] * s / w}, 5));
  return Json{{"mode", "3d"},
              {"cameras", cameras},
              {"points", points},
              {"error_px", pycompat::py_round(sol.err, 3)},
              {"solved_frames", sol.poses.size()},
              {"point_count", sol.X.size()}};
}

Json _pack_flat(const SolutionFlat& flat, double w, double h) {
  const cv::Matx33d N(1 / w, 0, -0.5, 0, 1 / w, -0.5 * h / w, 0, 0, 1.0);
  const cv::Matx33d N_inv(w, 0, w / 2, 0, w, h / 2, 0, 0, 1.0);
  Json cameras = Json::array();
  for (const cv::Matx33d& H : flat.H) {
    cv::Matx33d M = N * H * N_inv;
    std::vector<double> v(M.val, M.val + 9);
    if (std::abs(M(2, 2)) > 1e-12) {
      for (double& x : v) x /= M(2, 2);
    }
    cameras.push_back(round_list(v, 7));
  }
  return Json{{"mode", "flat"},
              {"cameras", cameras},
              {"points", Json::array()},
              {"error_px", pycompat::py_round(flat.err, 3)},
              {"solved_frames", cameras.size()},
              {"point_count", 0}};
}

}  // namespace kovtan::camsolve
