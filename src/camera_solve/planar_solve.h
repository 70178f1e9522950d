// The planar fallback: one homography per sampled frame mapping frame-0 pixels to that frame, each estimated
// against a keyframe that moves to the previous frame whenever fewer than 60 RANSAC inliers tie it to the
// current one, and chained back to frame 0 through every keyframe.
// Thread-safety: pure function of its arguments.
#pragma once

#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "camera_solve/camera_geometry.h"
#include "camera_solve/solve_config.h"

namespace kovtan::camsolve {

struct SolutionFlat {
  std::vector<cv::Matx33d> H;  // F homographies, H[0] the identity; not normalised
  double err = 0;              // median per-frame transfer error in pixels
};

struct FlatStep {
  std::optional<cv::Matx33d> M;  // frame k to frame i
  double err = 0;
  int inliers = 0;
};

// The estimate from frame k to frame i over the tracks both share (16 at least), RANSAC at 2 px.
FlatStep _flat_step(const TrackArray& xy, int k, int i);

// Absent when some frame, against the keyframe that counts, shares fewer than 16 tracks or has no
// homography.
std::optional<SolutionFlat> _solve_flat(const TrackArray& xy, const SolveConfig& cfg = {});

}  // namespace kovtan::camsolve
