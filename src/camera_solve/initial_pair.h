// The first two cameras of a 3-D solve: frame 0 and the first later frame (tried in ascending order) with
// enough parallax, a scene that is not explained by one homography, and enough points that triangulate in
// front of both cameras, reproject within reproj_px and are seen at 1° or more. The pair's baseline is 1,
// which fixes the solve's scale.
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <optional>
#include <vector>

#include "camera_solve/camera_geometry.h"
#include "camera_solve/solve_config.h"

namespace kovtan::camsolve {

struct InitialPair {
  int j = 0;        // the second frame
  cv::Matx33d R;    // world (frame 0 camera) to frame j camera
  cv::Vec3d t;      // unit length
  PointMap X;       // accepted points by feature index, ascending
};

// Frames 4, 4 + s, 4 + 2s, … below F with s = max(1, F / 40), and F − 1; ascending, no repeats.
std::vector<int> _init_candidates(int F);

// Whether a pair with `points` accepted points passes: at least max(init_min_points, 0.5 × e_in).
bool _pair_has_enough_points(std::size_t points, int essential_inliers, const SolveConfig& cfg);

// The first candidate that passes every test, or absent. A candidate sharing fewer than
// 1.5 × init_min_points tracked features with frame 0 ends the search.
std::optional<InitialPair> _init_pair(const TrackArray& xy, const cv::Matx33d& K, const SolveConfig& cfg, double w);

}  // namespace kovtan::camsolve
