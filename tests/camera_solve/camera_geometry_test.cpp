// The camera model, the initial pair and PnP registration, on synthetic scenes whose cameras are known.
#include <cmath>
#include <limits>
#include <numbers>
#include <cstring>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "camera_solve/camera_geometry.h"
#include "camera_solve/initial_pair.h"
#include "camera_solve/pnp.h"
#include "camera_solve/rotations.h"

namespace kovtan::camsolve {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double angle_deg(const cv::Vec3d& a, const cv::Vec3d& b) {
  return std::acos(std::clamp(a.dot(b) / (cv::norm(a) * cv::norm(b)), -1.0, 1.0)) * 180.0 / std::numbers::pi;
}

// 500 points at depths 6–14 and F cameras orbiting up to `orbit_deg` around the point (0, 0, 10) from the
// identity pose; `turn_only` keeps the camera at the origin, `flat` puts every point on the plane z = 10.
struct Scene {
  double w = 640, h = 360, f = 0.9 * 640;
  std::vector<cv::Vec3d> points;
  std::vector<Pose> poses;
  TrackArray xy;

  Scene(int F, double orbit_deg, bool turn_only = false, bool flat = false, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(-2.5, 2.5), uy(-1.5, 1.5), uz(6, 14);
    for (int k = 0; k < 500; ++k) points.emplace_back(ux(rng), uy(rng), flat ? 10.0 : uz(rng));
    for (int i = 0; i < F; ++i) {
      const double deg = orbit_deg * i / std::max(1, F - 1);
      Pose p;
      p.R = rot_y(deg);
      const double a = deg * std::numbers::pi / 180.0;
      const cv::Vec3d C = turn_only ? cv::Vec3d(0, 0, 0) : cv::Vec3d(10 * std::sin(a), 0, 10 - 10 * std::cos(a));
      p.t = -(p.R * C);
      poses.push_back(p);
    }
    xy = TrackArray(F, 500);
    const cv::Matx33d K = intrinsics(f, w, h);
    for (int i = 0; i < F; ++i) {
      const auto [uv, depth] = _project(K, poses[i].R, poses[i].t, points);
      for (int k = 0; k < 500; ++k) xy.at(i, k) = cv::Point2f(static_cast<float>(uv[k][0]), static_cast<float>(uv[k][1]));
    }
  }
  cv::Matx33d K() const { return intrinsics(f, w, h); }
};

TEST(CameraGeometry, IntrinsicsAndProjection) {
  EXPECT_EQ(intrinsics(500, 640, 360), cv::Matx33d(500, 0, 320, 0, 500, 180, 0, 0, 1));
  const cv::Matx33d odd = intrinsics(500, 641, 361);
  EXPECT_EQ(odd(0, 2), 320.5);
  EXPECT_EQ(odd(1, 2), 180.5);

  const cv::Matx33d K = intrinsics(500, 640, 360);
  const auto [uv, depth] = _project(K, cv::Matx33d::eye(), {0, 0, 0}, {{1, 2, 4}, {1, 1, 0}, {1, 1, -1e-12}});
  EXPECT_EQ(uv[0], cv::Vec2d(445, 430));
  EXPECT_EQ(depth[0], 4.0);
  EXPECT_EQ(uv[1], cv::Vec2d(500 / 1e-9 + 320, 500 / 1e-9 + 180));
  EXPECT_EQ(depth[1], 0.0);
  EXPECT_EQ(uv[2], uv[1]);
  EXPECT_EQ(depth[2], -1e-12);
}

TEST(CameraGeometry, TriangulationAndRayAngles) {
  const cv::Matx33d K = intrinsics(500, 640, 360);
  const Pose a{}, b{cv::Matx33d::eye(), {-1, 0, 0}};  // b's centre is (1, 0, 0)
  const cv::Vec3d X(0.3, -0.2, 5.0);
  const auto [ua, da] = _project(K, a.R, a.t, {X});
  const auto [ub, db] = _project(K, b.R, b.t, {X});
  const auto got = _triangulate(K, {a, b}, {ua[0], ub[0]});
  ASSERT_TRUE(got);
  EXPECT_LT(cv::norm(*got - X), 1e-9);
  // The same pixel in two cameras that only differ by a shift: parallel rays, a point at infinity.
  EXPECT_FALSE(_triangulate(K, {a, b}, {cv::Vec2d(320, 180), cv::Vec2d(320, 180)}));

  EXPECT_NEAR(_ray_angle(a.R, a.t, b.R, b.t, {5, 0, 0}), 0.0, 1e-3);    // on the baseline, outside
  EXPECT_NEAR(_ray_angle(a.R, a.t, b.R, b.t, {0.5, 0, 0}), 180.0, 1e-3);  // between the centres
  EXPECT_EQ(_ray_angle(a.R, a.t, b.R, b.t, {1, 0, 0}), 90.0);              // at a camera centre

  TrackArray xy(1, 3);
  xy.at(0, 1) = cv::Point2f(std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN());
  xy.at(0, 2) = cv::Point2f(1, 2);
  EXPECT_EQ(_valid(xy, 0), (std::vector<bool>{false, true, true}));
}

TEST(InitialPair, CandidatesAndFloors) {
  auto c360 = _init_candidates(360);
  EXPECT_EQ(c360.size(), 41u);
  EXPECT_EQ(c360[0], 4);
  EXPECT_EQ(c360[1], 13);
  EXPECT_EQ(c360[39], 355);
  EXPECT_EQ(c360[40], 359);
  auto c100 = _init_candidates(100);
  EXPECT_EQ(c100.size(), 49u);
  EXPECT_EQ(c100[1], 6);
  EXPECT_EQ(c100.back(), 99);
  auto c60 = _init_candidates(60);
  EXPECT_EQ(c60.size(), 56u);
  EXPECT_EQ(c60.front(), 4);
  EXPECT_EQ(c60.back(), 59);
  EXPECT_EQ(_init_candidates(5), std::vector<int>{4});

  const SolveConfig cfg;
  EXPECT_FALSE(_pair_has_enough_points(50, 101, cfg));
  EXPECT_TRUE(_pair_has_enough_points(51, 101, cfg));
  EXPECT_FALSE(_pair_has_enough_points(39, 60, cfg));
  EXPECT_TRUE(_pair_has_enough_points(40, 60, cfg));
}

TEST(InitialPair, RecoversTheOrbit) {
  const Scene s(30, 30.0);
  const auto pair = _init_pair(s.xy, s.K(), SolveConfig{}, s.w);
  ASSERT_TRUE(pair);
  const Pose& truth = s.poses[static_cast<std::size_t>(pair->j)];
  EXPECT_LT(rotation_error_deg(pair->R, truth.R), 0.01);
  EXPECT_NEAR(cv::norm(pair->t), 1.0, 1e-12);
  const double baseline = cv::norm(truth.t);  // frame 0 sits at the origin
  EXPECT_LT(angle_deg(pair->t, truth.t), 0.05);
  ASSERT_GE(pair->X.size(), 40u);
  int prev = -1;
  for (int k : pair->X.ids()) {
    EXPECT_GT(k, prev);  // ascending feature index
    prev = k;
    const cv::Vec3d want = s.points[static_cast<std::size_t>(k)] / baseline;
    EXPECT_LT(cv::norm(pair->X.at(k) - want) / cv::norm(want), 1e-3) << k;
  }
}

TEST(InitialPair, NoPairWithoutParallaxOrDepth) {
  EXPECT_FALSE(_init_pair(Scene(30, 30.0, /*turn_only=*/true).xy, Scene(30, 30.0, true).K(), SolveConfig{}, 640));
  const Scene flat(30, 30.0, false, /*flat=*/true);
  EXPECT_FALSE(_init_pair(flat.xy, flat.K(), SolveConfig{}, flat.w));

  // 59 features shared with frame 0 end the search at the first candidate; 60 are examined.
  Scene few(30, 30.0);
  const TrackArray full = few.xy;
  for (int i = 1; i < 30; ++i) {
    for (int k = 59; k < 500; ++k) few.xy.at(i, k) = cv::Point2f(NAN, NAN);
  }
  EXPECT_FALSE(_init_pair(few.xy, few.K(), SolveConfig{}, few.w));
  for (int i = 1; i < 30; ++i) few.xy.at(i, 59) = full.at(i, 59);
  EXPECT_TRUE(_init_pair(few.xy, few.K(), SolveConfig{}, few.w));
}

std::vector<cv::Point2f> frame_row(const TrackArray& xy, int i) {
  std::vector<cv::Point2f> row;
  for (int k = 0; k < xy.features; ++k) row.push_back(xy.at(i, k));
  return row;
}

TEST(Pnp, RegistersAgainstOutliersAndKeepsTheGuess) {
  const Scene s(30, 30.0);
  PointMap X;
  for (int k = 0; k < 500; ++k) X.set(k, s.points[static_cast<std::size_t>(k)]);
  const int frame = 20;
  std::vector<cv::Point2f> row = frame_row(s.xy, frame);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> dist(20, 50), turn(0, 2 * std::numbers::pi);
  std::set<int> moved;
  for (int k = 0; k < 500; k += 1) {
    if (k % 10 < 3) {  // 30 % of the points, 20–50 px off
      const double d = dist(rng), a = turn(rng);
      row[static_cast<std::size_t>(k)] += cv::Point2f(static_cast<float>(d * std::cos(a)), static_cast<float>(d * std::sin(a)));
      moved.insert(k);
    }
  }
  const Pose guess = s.poses[frame - 1];
  const Pose kept = guess;
  const auto r = _pnp(s.K(), X.ids(), X, row, guess, SolveConfig{});
  ASSERT_TRUE(r);
  const Pose& truth = s.poses[frame];
  EXPECT_LT(rotation_error_deg(r->R, truth.R) * std::numbers::pi / 180.0, 1e-4);
  EXPECT_LT(cv::norm(r->t - truth.t), 1e-4);
  EXPECT_GT(r->inlier_ids.size(), 300u);
  for (int k : r->inlier_ids) EXPECT_FALSE(moved.count(k)) << k;
  EXPECT_EQ(std::memcmp(&guess, &kept, sizeof(Pose)), 0);

  // Eleven tracked map points: nothing, and the guess untouched.
  std::vector<cv::Point2f> sparse(500, cv::Point2f(NAN, NAN));
  for (int k = 0; k < 11; ++k) sparse[static_cast<std::size_t>(k)] = row[static_cast<std::size_t>(k + 3)];
  EXPECT_FALSE(_pnp(s.K(), X.ids(), X, sparse, guess, SolveConfig{}));
  EXPECT_EQ(std::memcmp(&guess, &kept, sizeof(Pose)), 0);
  // Points of the map that the frame does not track never show up among the inliers.
  std::vector<cv::Point2f> half = frame_row(s.xy, frame);
  for (int k = 250; k < 500; ++k) half[static_cast<std::size_t>(k)] = cv::Point2f(NAN, NAN);
  const auto r2 = _pnp(s.K(), X.ids(), X, half, guess, SolveConfig{});
  ASSERT_TRUE(r2);
  for (int k : r2->inlier_ids) EXPECT_LT(k, 250);
}

}  // namespace
}  // namespace kovtan::camsolve
