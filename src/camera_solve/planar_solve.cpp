#include "camera_solve/planar_solve.h"

#include <algorithm>

#include <opencv2/calib3d.hpp>

namespace kovtan::camsolve {

namespace {

constexpr int kMinShared = 16;
constexpr double kRansacPx = 2.0;
constexpr int kKeepKeyframe = 60;

}  // namespace

FlatStep _flat_step(const TrackArray& xy, int k, int i) {
  const std::vector<bool> vk = _valid(xy, k), vi = _valid(xy, i);
  std::vector<cv::Point2d> a, b;
  for (int f = 0; f < xy.features; ++f) {
    if (!vk[f] || !vi[f]) continue;
    a.emplace_back(xy.at(k, f).x, xy.at(k, f).y);
    b.emplace_back(xy.at(i, f).x, xy.at(i, f).y);
  }
  if (static_cast<int>(a.size()) < kMinShared) return {};
  cv::Mat mask;
  const cv::Mat M = cv::findHomography(a, b, cv::RANSAC, kRansacPx, mask);
  if (M.empty()) return {};
  std::vector<cv::Point2d> src, dst;
  for (int r = 0; r < mask.rows; ++r) {
    if (mask.at<uchar>(r) > 0) {
      src.push_back(a[static_cast<std::size_t>(r)]);
      dst.push_back(b[static_cast<std::size_t>(r)]);
    }
  }
  std::vector<double> d;
  if (!src.empty()) {
    std::vector<cv::Point2d> mapped;
    cv::perspectiveTransform(src, mapped, M);
    for (std::size_t n = 0; n < src.size(); ++n) d.push_back(cv::norm(mapped[n] - dst[n]));
  }
  FlatStep out;
  out.M = cv::Matx33d(M);
  out.err = d.empty() ? 0.0 : _median(std::move(d));
  out.inliers = static_cast<int>(src.size());
  return out;
}

std::optional<SolutionFlat> _solve_flat(const TrackArray& xy, const SolveConfig&) {
  SolutionFlat sol;
  sol.H.push_back(cv::Matx33d::eye());
  int key = 0;
  cv::Matx33d H_key = cv::Matx33d::eye();
  std::vector<double> errs;
  for (int i = 1; i < xy.frames; ++i) {
    FlatStep got = _flat_step(xy, key, i);
    if ((!got.M || got.inliers < kKeepKeyframe) && key != i - 1) {
      key = i - 1;
      H_key = sol.H[static_cast<std::size_t>(i - 1)];
      got = _flat_step(xy, key, i);
    }
    if (!got.M) return std::nullopt;
    sol.H.push_back(*got.M * H_key);
    errs.push_back(got.err);
  }
  sol.err = errs.empty() ? 0.0 : _median(std::move(errs));
  return sol;
}

}  // namespace kovtan::camsolve
