// The camera solve on exact tracks of known cameras: the incremental 3-D solve, the planar fallback, the
// focal search's choices and the packed result.
#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "camera_solve/focal_search.h"
#include "camera_solve/rotations.h"
#include "camera_solve/solve_job.h"
#include "camera_solve/solve_result.h"
#include "common/errors.h"

namespace kovtan::camsolve {
namespace {

// 500 points at depths 6–14 seen by F cameras orbiting `orbit_deg` around (0, 0, 10), focal f_mult × 640.
struct Orbit {
  double w = 640, h = 360, f;
  std::vector<cv::Vec3d> points;
  std::vector<Pose> poses;
  TrackArray xy;

  explicit Orbit(int F, double f_mult = 0.9, double orbit_deg = 30.0) : f(f_mult * 640) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> ux(-2.5, 2.5), uy(-1.5, 1.5), uz(6, 14);
    for (int k = 0; k < 500; ++k) points.emplace_back(ux(rng), uy(rng), uz(rng));
    for (int i = 0; i < F; ++i) {
      const double deg = orbit_deg * i / (F - 1);
      const double a = deg * std::numbers::pi / 180.0;
      Pose p;
      p.R = rot_y(deg);
      p.t = -(p.R * cv::Vec3d(10 * std::sin(a), 0, 10 - 10 * std::cos(a)));
      poses.push_back(p);
    }
    xy = TrackArray(F, 500);
    for (int i = 0; i < F; ++i) {
      const auto [uv, depth] = _project(intrinsics(f, w, h), poses[i].R, poses[i].t, points);
      for (int k = 0; k < 500; ++k) xy.at(i, k) = cv::Point2f(static_cast<float>(uv[k][0]), static_cast<float>(uv[k][1]));
    }
  }
};

TEST(CameraSolve, ExactOrbitSolvesIn3d) {
  const Orbit o(90);
  std::vector<double> progress;
  const Json r = solve_from_tracks(o.xy, o.w, o.h, SolveConfig{}, [&](double p) { progress.push_back(p); });
  EXPECT_EQ(r["mode"], "3d");
  EXPECT_EQ(progress, (std::vector<double>{0.6, 0.7, 0.8, 0.9}));
  EXPECT_LT(r["error_px"].get<double>(), 0.01);
  EXPECT_EQ(r["solved_frames"], 90);
  ASSERT_EQ(r["cameras"].size(), 90u);
  EXPECT_EQ(r["cameras"][0], Json::parse("[0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.9]"));
  // Rotations as the orbit's, centres on its path up to one scale.
  double scale = 0;
  for (int i = 0; i < 90; ++i) {
    const Json& c = r["cameras"][i];
    EXPECT_EQ(c[6], 0.9);
    cv::Mat rvec = (cv::Mat_<double>(3, 1) << c[0].get<double>(), c[1].get<double>(), c[2].get<double>());
    cv::Mat R;
    cv::Rodrigues(rvec, R);
    EXPECT_LT(rotation_error_deg(cv::Matx33d(R), o.poses[i].R), 0.01) << i;
    const cv::Vec3d t(c[3].get<double>(), c[4].get<double>(), c[5].get<double>());
    const cv::Vec3d centre = -(cv::Matx33d(R).t() * t);
    const cv::Vec3d truth = -(o.poses[i].R.t() * o.poses[i].t);
    if (i == 89) scale = cv::norm(centre) / cv::norm(truth);
  }
  for (int i = 1; i < 90; ++i) {
    const Json& c = r["cameras"][i];
    cv::Mat rvec = (cv::Mat_<double>(3, 1) << c[0].get<double>(), c[1].get<double>(), c[2].get<double>());
    cv::Mat R;
    cv::Rodrigues(rvec, R);
    const cv::Vec3d centre = -(cv::Matx33d(R).t() * cv::Vec3d(c[3].get<double>(), c[4].get<double>(), c[5].get<double>()));
    const cv::Vec3d truth = -(o.poses[i].R.t() * o.poses[i].t) * scale;
    EXPECT_LT(cv::norm(centre - truth), 1e-3 * cv::norm(truth) + 1e-6) << i;
  }
  EXPECT_LE(r["points"].size(), 80u);
  EXPECT_GE(r["point_count"].get<int>(), 40);
}

TEST(CameraSolve, PicksTheFocalLengthTheShotWasMadeWith) {
  for (double m : {0.7, 1.2, 1.6}) {
    const Orbit o(40, m);
    const Json r = solve_from_tracks(o.xy, o.w, o.h);
    EXPECT_EQ(r["mode"], "3d") << m;
    EXPECT_EQ(r["cameras"][0][6], m) << m;
  }
}

TEST(CameraSolve, StopsWhenAsked) {
  const Orbit o(20);
  int asked = 0;
  bool stop = false;
  try {
    solve_from_tracks(o.xy, o.w, o.h, SolveConfig{}, [&](double) { stop = true; }, [&] {
      ++asked;
      return stop;
    });
    FAIL() << "a stop must end the search";
  } catch (const SolveError& e) {
    EXPECT_STREQ(e.what(), "Stopped");
  }
  EXPECT_GT(asked, 1);
}

TEST(CameraSolve, IncrementalSolveFailures) {
  const Orbit o(20);
  // A camera that only turns gives no initial pair.
  Orbit turn(20);
  for (int i = 0; i < 20; ++i) {
    const auto [uv, d] = _project(intrinsics(turn.f, 640, 360), rot_y(1.0 * i), {0, 0, 0}, turn.points);
    for (int k = 0; k < 500; ++k) turn.xy.at(i, k) = cv::Point2f(static_cast<float>(uv[k][0]), static_cast<float>(uv[k][1]));
  }
  EXPECT_FALSE(_solve_3d(turn.xy, turn.f, 640, 360, SolveConfig{}));
  const auto sol = _solve_3d(o.xy, o.f, 640, 360, SolveConfig{});
  ASSERT_TRUE(sol);
  EXPECT_EQ(sol->f, o.f);
  EXPECT_EQ(sol->poses.size(), 20u);
  EXPECT_EQ(sol->poses.at(0).R, cv::Matx33d::eye());
  // Frames that lose every feature stay unsolved; too many of them fail the coverage test (0.85 × F).
  TrackArray gappy = o.xy;
  for (int i : {15, 16, 17, 18}) {
    for (int k = 0; k < 500; ++k) gappy.at(i, k) = cv::Point2f(NAN, NAN);
  }
  EXPECT_FALSE(_solve_3d(gappy, o.f, 640, 360, SolveConfig{}));
  for (int k = 0; k < 500; ++k) gappy.at(18, k) = o.xy.at(18, k);
  const auto partial = _solve_3d(gappy, o.f, 640, 360, SolveConfig{});
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->poses.size(), 17u);
  EXPECT_FALSE(partial->poses.count(16));
}

TEST(CameraSolve, SpreadViews) {
  EXPECT_EQ(_spread_views(12), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  const std::vector<int> v = _spread_views(100);
  ASSERT_EQ(v.size(), 12u);
  EXPECT_EQ(v.front(), 0);
  EXPECT_EQ(v.back(), 99);
  EXPECT_EQ(v[1], 9);
}

// A solver pair that answers the errors it is given, one per call, and counts planar runs.
struct Scripted {
  std::vector<std::optional<double>> errs3d;
  std::optional<double> flat_err;
  std::vector<double> tried;
  int flat_runs = 0;
  Solvers solvers() {
    Solvers s;
    s.solve_3d = [this](const TrackArray&, double f, double, double, const SolveConfig&, const StopCheck&) -> std::optional<Solution3d> {
      const std::optional<double> e = errs3d[tried.size()];
      tried.push_back(f);
      if (!e) return std::nullopt;
      Solution3d sol;
      sol.poses[0] = Pose{};
      sol.err = *e;
      sol.f = f;
      return sol;
    };
    s.solve_flat = [this](const TrackArray& xy, const SolveConfig&) -> std::optional<SolutionFlat> {
      ++flat_runs;
      if (!flat_err) return std::nullopt;
      SolutionFlat flat;
      flat.H.assign(static_cast<std::size_t>(xy.frames), cv::Matx33d::eye());
      flat.err = *flat_err;
      return flat;
    };
    return s;
  }
};

TEST(FocalSearch, Choices) {
  const TrackArray xy(6, 1);
  Scripted s{{1.2, 0.9, std::nullopt, 0.9}, std::nullopt, {}, 0};
  std::vector<double> progress;
  Json r = solve_from_tracks(xy, 640, 360, SolveConfig{}, [&](double p) { progress.push_back(p); }, {}, s.solvers());
  EXPECT_EQ(r["cameras"][0][6], 0.9);  // the first 0.9: the later equal error does not replace it
  EXPECT_EQ(progress, (std::vector<double>{0.6, 0.7, 0.8, 0.9}));
  EXPECT_EQ(s.tried, (std::vector<double>{448, 576, 768, 1024}));

  struct Case {
    const char* name;
    std::optional<double> best3d, flat;
    const char* mode;  // nullptr: the failure sentence
    int flat_runs;
  };
  const Case cases[] = {
      {"1.6 is accepted", 1.6, 0.1, "3d", 0},
      {"1.7 then flat 2.4", 1.7, 2.4, "flat", 1},
      {"1.7 and no flat", 1.7, std::nullopt, nullptr, 1},
      {"1.7 and flat 2.6", 1.7, 2.6, nullptr, 1},
      {"nothing 3-D, flat exactly 2.5", std::nullopt, 2.5, "flat", 1},
  };
  for (const auto& c : cases) {
    Scripted sc{{c.best3d, std::nullopt, std::nullopt, std::nullopt}, c.flat, {}, 0};
    try {
      const Json out = solve_from_tracks(xy, 640, 360, SolveConfig{}, {}, {}, sc.solvers());
      ASSERT_TRUE(c.mode) << c.name;
      EXPECT_EQ(out["mode"], c.mode) << c.name;
    } catch (const SolveError& e) {
      EXPECT_FALSE(c.mode) << c.name;
      EXPECT_STREQ(e.what(), "Couldn't solve this shot's camera: not enough steady detail to follow") << c.name;
    }
    EXPECT_EQ(sc.flat_runs, c.flat_runs) << c.name;
  }
  try {
    solve_from_tracks(TrackArray(4, 1), 640, 360, SolveConfig{}, [&](double) { ADD_FAILURE(); });
    FAIL();
  } catch (const SolveError& e) {
    EXPECT_STREQ(e.what(), "This range is too short to solve");
  }
}

TEST(SolveResult, Flat) {
  SolutionFlat flat;
  flat.H = {cv::Matx33d::eye(), cv::Matx33d(1, 0, 64, 0, 1, 0, 0, 0, 1), cv::Matx33d(2, 0, -320, 0, 2, -180, 0, 0, 1),
            cv::Matx33d(2, 0, 128, 0, 2, 0, 0, 0, 2)};
  flat.err = 1.23456;
  const Json r = _pack_flat(flat, 640, 360);
  EXPECT_EQ(r["cameras"][0], Json::parse("[1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]"));
  EXPECT_EQ(r["cameras"][1], Json::parse("[1.0, 0.0, 0.1, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]"));
  EXPECT_EQ(r["cameras"][2], Json::parse("[2.0, 0.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 1.0]"));
  EXPECT_EQ(r["cameras"][3], r["cameras"][1]);  // scaled so the last entry is 1
  EXPECT_EQ(r["error_px"], 1.235);
  EXPECT_EQ(r["points"], Json::array());
  EXPECT_EQ(r["point_count"], 0);
  EXPECT_EQ(r["solved_frames"], 4);
}

TEST(SolveResult, ThreeDInterpolationAndSpread) {
  TrackArray xy(14, 100);
  Solution3d sol;
  sol.f = 576;
  sol.err = 0.5;
  for (int i : {0, 10, 12}) {
    Pose p;
    p.R = rot_y(i);
    p.t = {0.1 * i, 0.0, 0.02 * i};
    sol.poses[i] = p;
  }
  // 100 points on the optical axis of frame 0 (one cell), with lives 1..100 frames.
  for (int k = 0; k < 100; ++k) {
    sol.X.set(k, {0, 0, 10.0 + k * 0.01});
    for (int i = 0; i < 14 && i <= k % 14; ++i) xy.at(i, k) = cv::Point2f(320, 320);
  }
  const Json r = _pack_3d(sol, xy, 640);
  ASSERT_EQ(r["cameras"].size(), 14u);
  EXPECT_EQ(r["points"].size(), 41u);
  EXPECT_EQ(r["point_count"], 100);
  EXPECT_EQ(r["solved_frames"], 3);
  const Json& c10 = r["cameras"][10];
  const Json& c11 = r["cameras"][11];
  const Json& c12 = r["cameras"][12];
  for (int n = 0; n < 6; ++n) {
    EXPECT_NEAR(c11[n].get<double>(), (c10[n].get<double>() + c12[n].get<double>()) / 2, 1e-6) << n;
  }
  EXPECT_EQ(r["cameras"][13], Json(std::vector<Json>(c12.begin(), c12.end())));  // after the last: repeated
  EXPECT_EQ(r["cameras"][0], Json::parse("[0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.9]"));
}

TEST(SolveJob, SamplingAndRange) {
  struct Case {
    long long span;
    std::size_t count;
    long long stride;
  };
  for (const Case& c : {Case{359, 359, 1}, Case{360, 360, 1}, Case{361, 181, 2}, Case{720, 360, 2}, Case{721, 241, 3},
                        Case{18000, 360, 50}}) {
    const auto idx = _sample_indices(10, 10 + c.span, 360);
    ASSERT_EQ(idx.size(), c.count) << c.span;
    EXPECT_EQ(idx[0], 10);
    EXPECT_EQ(idx[1] - idx[0], c.stride) << c.span;
  }
  EXPECT_EQ(_solve_range({{"range_start_s", 0.1}}, 25, 100).first, 2);
  EXPECT_EQ(_solve_range({{"range_start_s", 0.3}}, 25, 100).first, 8);
  EXPECT_EQ(_solve_range({{"range_start_s", -3}}, 25, 100).first, 0);
  EXPECT_EQ(_solve_range({{"range_start_s", 99}}, 25, 100).first, 99);
  EXPECT_EQ(_solve_range({{"range_end_s", 0}}, 25, 100).second, 1);
  EXPECT_EQ(_solve_range({{"range_end_s", 99}}, 25, 100).second, 100);
  EXPECT_EQ(_solve_range({{"range_end_s", nullptr}}, 25, 100).second, 100);
  EXPECT_EQ(_solve_range(Json(), 25, 100), std::make_pair(0LL, 100LL));
}

}  // namespace
}  // namespace kovtan::camsolve
