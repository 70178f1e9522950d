// Registering one frame's camera from the reconstructed points it sees: RANSAC PnP started from a pose
// guess, then a refinement on the inliers. The guess is never modified (OpenCV gets fresh copies).
// Thread-safety: pure function, safe from any thread.
#pragma once

#include <optional>
#include <vector>

#include "camera_solve/camera_geometry.h"
#include "camera_solve/solve_config.h"

namespace kovtan::camsolve {

struct PnpResult {
  cv::Matx33d R;
  cv::Vec3d t;
  std::vector<int> inlier_ids;  // feature indices, in the estimator's order
};

// `xy_i` holds the frame's N feature positions (NaN x: not tracked). Absent with fewer than pnp_min_points
// tracked map points (RANSAC is not run), when RANSAC fails or keeps fewer inliers, or when the refinement
// fails.
std::optional<PnpResult> _pnp(const cv::Matx33d& K, const std::vector<int>& X_ids, const PointMap& X,
                              const std::vector<cv::Point2f>& xy_i, const Pose& guess, const SolveConfig& cfg);

}  // namespace kovtan::camsolve
