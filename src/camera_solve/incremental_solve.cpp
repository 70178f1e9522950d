#include "camera_solve/incremental_solve.h"

#include <algorithm>
#include <cmath>

#include "camera_solve/initial_pair.h"
#include "camera_solve/pnp.h"
#include "common/errors.h"

namespace kovtan::camsolve {

namespace {

std::vector<cv::Point2f> frame_row(const TrackArray& xy, int i) {
  return std::vector<cv::Point2f>(xy.xy.begin() + static_cast<long>(i) * xy.features,
                                  xy.xy.begin() + static_cast<long>(i + 1) * xy.features);
}

bool tracked(const TrackArray& xy, int i, int k) { return !std::isnan(xy.at(i, k).x); }

cv::Vec2d pos(const TrackArray& xy, int i, int k) { return {xy.at(i, k).x, xy.at(i, k).y}; }

// The working state of one solve.
struct Solve {
  const TrackArray& xy;
  cv::Matx33d K;
  const SolveConfig& cfg;
  std::map<int, Pose> poses;
  PointMap X;
  std::vector<int> first_seen;

  // Points for the features frame i newly sees well: two-view triangulation against each feature's first
  // solved frame, kept at 1.5° or more of parallax and within reproj_px in both frames.
  void grow(int i) {
    const Pose& pi = poses.at(i);
    for (int k = 0; k < xy.features; ++k) {
      if (!tracked(xy, i, k) || X.contains(k)) continue;
      const int a = first_seen[static_cast<std::size_t>(k)];
      if (a < 0) {
        first_seen[static_cast<std::size_t>(k)] = i;
        continue;
      }
      const Pose& pa = poses.at(a);
      const cv::Vec2d qa = pos(xy, a, k), qi = pos(xy, i, k);
      const std::optional<cv::Vec3d> P = _triangulate(K, {pa, pi}, {qa, qi});
      if (!P || _ray_angle(pa.R, pa.t, pi.R, pi.t, *P) < 1.5) continue;
      const auto [ua, da] = _project(K, pa.R, pa.t, {*P});
      const auto [ui, di] = _project(K, pi.R, pi.t, {*P});
      if (da[0] > 0 && di[0] > 0 && cv::norm(ua[0] - qa) < cfg.reproj_px && cv::norm(ui[0] - qi) < cfg.reproj_px) {
        X.set(k, *P);
      }
    }
  }

  // Re-triangulates every point from its spread views with the poses as they stand; drops what fails.
  void point_pass(const std::vector<int>& frames) {
    PointMap kept;
    const std::vector<int> ids = X.ids();
    for (int k : ids) {
      std::vector<int> views;
      for (int i : frames) {
        if (tracked(xy, i, k)) views.push_back(i);
      }
      std::vector<int> used;
      for (int p : _spread_views(static_cast<int>(views.size()))) used.push_back(views[static_cast<std::size_t>(p)]);
      if (used.size() < 2) continue;
      std::vector<Pose> vp;
      std::vector<cv::Vec2d> vq;
      for (int i : used) {
        vp.push_back(poses.at(i));
        vq.push_back(pos(xy, i, k));
      }
      const std::optional<cv::Vec3d> P = _triangulate(K, vp, vq);
      if (!P) continue;
      double sum = 0;
      for (std::size_t v = 0; v < used.size(); ++v) {
        const auto [u, d] = _project(K, vp[v].R, vp[v].t, {*P});
        sum += d[0] > 0 ? cv::norm(u[0] - vq[v]) : 1e9;
      }
      if (sum / static_cast<double>(used.size()) > cfg.reproj_px) continue;
      kept.set(k, *P);
    }
    X = std::move(kept);
  }
};

}  // namespace

std::vector<int> _spread_views(int count, int want) {
  std::vector<int> out;
  if (count <= want) {
    for (int i = 0; i < count; ++i) out.push_back(i);
    return out;
  }
  for (int q = 0; q < want; ++q) {
    const double v = static_cast<double>(q) * (count - 1) / (want - 1);
    out.push_back(static_cast<int>(std::lround(v)));
  }
  return out;
}

std::optional<Solution3d> _solve_3d(const TrackArray& xy, double f, double w, double h, const SolveConfig& cfg,
                                    const StopCheck& should_stop) {
  const int F = xy.frames, N = xy.features;
  Solve s{xy, intrinsics(f, w, h), cfg, {}, {}, std::vector<int>(static_cast<std::size_t>(N), -1)};
  const std::optional<InitialPair> pair = _init_pair(xy, s.K, cfg, w);
  if (!pair) return std::nullopt;
  s.X = pair->X;
  s.poses[0] = Pose{};
  s.poses[pair->j] = Pose{pair->R, pair->t};
  for (int k = 0; k < N; ++k) {
    if (tracked(xy, 0, k)) s.first_seen[static_cast<std::size_t>(k)] = 0;
  }
  Pose last = s.poses[0];
  auto check_stop = [&] {
    if (should_stop && should_stop()) throw SolveError(kStopped);
  };
  for (int i = 1; i < F; ++i) {
    check_stop();
    if (i != pair->j) {
      const auto r = _pnp(s.K, s.X.ids(), s.X, frame_row(xy, i), last, cfg);
      if (!r) continue;
      s.poses[i] = Pose{r->R, r->t};
    }
    last = s.poses[i];
    s.grow(i);
  }
  if (static_cast<double>(s.poses.size()) < 0.85 * F) return std::nullopt;
  std::vector<int> frames;
  for (const auto& [i, p] : s.poses) frames.push_back(i);
  for (int cycle = 0; cycle < 2; ++cycle) {
    s.point_pass(frames);
    if (static_cast<int>(s.X.size()) < cfg.init_min_points) return std::nullopt;
    const std::vector<int> ids = s.X.ids();
    for (int i : frames) {
      if (i == 0) continue;
      check_stop();
      const auto r = _pnp(s.K, ids, s.X, frame_row(xy, i), s.poses[i], cfg);
      if (r) s.poses[i] = Pose{r->R, r->t};
    }
  }
  std::vector<int> ids = s.X.ids();
  std::sort(ids.begin(), ids.end());
  std::vector<double> dists;
  for (int i : frames) {
    std::vector<cv::Vec3d> pts;
    std::vector<cv::Vec2d> obs;
    for (int k : ids) {
      if (!tracked(xy, i, k)) continue;
      pts.push_back(s.X.at(k));
      obs.push_back(pos(xy, i, k));
    }
    if (pts.empty()) continue;
    const auto [uv, depth] = _project(s.K, s.poses[i].R, s.poses[i].t, pts);
    for (std::size_t n = 0; n < pts.size(); ++n) {
      if (depth[n] > 0) dists.push_back(cv::norm(uv[n] - obs[n]));
    }
  }
  if (dists.empty()) return std::nullopt;
  Solution3d sol;
  sol.poses = std::move(s.poses);
  sol.X = std::move(s.X);
  sol.err = _median(std::move(dists));
  sol.f = f;
  return sol;
}

}  // namespace kovtan::camsolve
