#include "camera_solve/pnp.h"

#include <cmath>

#include <opencv2/calib3d.hpp>

namespace kovtan::camsolve {

std::optional<PnpResult> _pnp(const cv::Matx33d& K, const std::vector<int>& X_ids, const PointMap& X,
                              const std::vector<cv::Point2f>& xy_i, const Pose& guess, const SolveConfig& cfg) {
  std::vector<int> seen;
  for (int k : X_ids) {
    if (k >= 0 && static_cast<std::size_t>(k) < xy_i.size() && !std::isnan(xy_i[static_cast<std::size_t>(k)].x)) {
      seen.push_back(k);
    }
  }
  if (static_cast<int>(seen.size()) < cfg.pnp_min_points) return std::nullopt;
  std::vector<cv::Point3d> obj;
  std::vector<cv::Point2d> img;
  for (int k : seen) {
    const cv::Vec3d& p = X.at(k);
    obj.emplace_back(p[0], p[1], p[2]);
    img.emplace_back(xy_i[static_cast<std::size_t>(k)].x, xy_i[static_cast<std::size_t>(k)].y);
  }
  cv::Mat rvec, tvec(3, 1, CV_64F);
  cv::Rodrigues(cv::Mat(guess.R, true), rvec);
  for (int r = 0; r < 3; ++r) tvec.at<double>(r) = guess.t[r];
  std::vector<int> inliers;
  const bool ok = cv::solvePnPRansac(obj, img, cv::Mat(K, true), cv::noArray(), rvec, tvec, true, 100,
                                     static_cast<float>(cfg.reproj_px), 0.99, inliers, cv::SOLVEPNP_ITERATIVE);
  if (!ok || inliers.empty() || static_cast<int>(inliers.size()) < cfg.pnp_min_points) return std::nullopt;
  std::vector<cv::Point3d> in_obj;
  std::vector<cv::Point2d> in_img;
  for (int q : inliers) {
    in_obj.push_back(obj[static_cast<std::size_t>(q)]);
    in_img.push_back(img[static_cast<std::size_t>(q)]);
  }
  if (!cv::solvePnP(in_obj, in_img, cv::Mat(K, true), cv::noArray(), rvec, tvec, true)) return std::nullopt;
  cv::Mat R;
  cv::Rodrigues(rvec, R);
  PnpResult out;
  out.R = cv::Matx33d(R);
  out.t = cv::Vec3d(tvec.at<double>(0), tvec.at<double>(1), tvec.at<double>(2));
  for (int q : inliers) out.inlier_ids.push_back(seen[static_cast<std::size_t>(q)]);
  return out;
}

}  // namespace kovtan::camsolve
