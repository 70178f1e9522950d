// The 3-D solve of one assumed focal length: an initial pair fixes the first cameras and points, the other
// frames are registered one by one in forward order by RANSAC PnP (each adding the points it can now
// triangulate against a feature's first solved frame), then two refinement cycles re-triangulate every point
// from up to 12 spread views and re-register every camera. No bundle adjustment. Its measure is the median
// reprojection error over all observations in front of their cameras.
// Thread-safety: pure function of its arguments.
#pragma once

#include <functional>
#include <map>
#include <optional>

#include "camera_solve/camera_geometry.h"
#include "camera_solve/solve_config.h"

namespace kovtan::camsolve {

struct Solution3d {
  std::map<int, Pose> poses;  // solved frames; frame 0 is the identity
  PointMap X;                 // surviving points, insertion order kept
  double err = 0;             // median reprojection error in pixels
  double f = 0;               // the focal length that was tried, in pixels
};

using StopCheck = std::function<bool()>;

// Empty when there is no initial pair, fewer than 0.85 × F frames are registered, fewer than
// init_min_points points survive a refinement, or no observation lies in front of its camera.
// `should_stop`, when given, is asked once per frame of the forward pass and of each camera pass; a true
// answer throws SolveError "Stopped".
std::optional<Solution3d> _solve_3d(const TrackArray& xy, double f, double w, double h, const SolveConfig& cfg,
                                    const StopCheck& should_stop = {});

// The positions (0 .. count − 1) nearest to `want` evenly spaced values from 0 to count − 1: all of them
// when count <= want.
std::vector<int> _spread_views(int count, int want = 12);

}  // namespace kovtan::camsolve
