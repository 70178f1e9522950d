// The camera solve's parameters, and the sentences its failures carry. Every step of the solve reads one
// SolveConfig; none changes it.
#pragma once

#include <array>

namespace kovtan::camsolve {

struct SolveConfig {
  // Frames are decoded at most this wide: corners and flow are as good at 640 px and four times cheaper.
  int width = 640;
  // Frames sampled from the range: bounds memory (one grey frame each) and the solve's work.
  int max_frames = 360;
  // Live feature tracks that corner detection tops up to.
  int max_features = 600;
  // Pixels between a new corner and other corners or live tracks, so tracks do not crowd one patch.
  int min_distance = 12;
  // Forward-backward flow disagreement (px) at which a feature is dropped: beyond a pixel it slipped.
  double fb_thresh = 1.0;
  // Frames between scheduled corner re-detections.
  int replenish_every = 4;
  // Focal lengths tried, as multiples of the working width, from wide to long.
  std::array<double, 4> focal_candidates = {0.7, 0.9, 1.2, 1.6};
  // Median parallax of the initial pair, as a fraction of the working width: less cannot fix depth.
  double init_min_disparity = 0.02;
  // 3-D points of the initial pair and of any 3-D solution.
  int init_min_points = 40;
  // Correspondences and inliers needed to register a camera.
  int pnp_min_points = 12;
  // Reprojection error limit (px) of points and registrations.
  double reproj_px = 2.0;
  // Largest solution error (px) at which a 3-D solution is accepted.
  double accept_3d_px = 1.6;
  // Largest solution error (px) at which the planar fallback is accepted.
  double accept_flat_px = 2.5;
  // Scene points written to the result.
  int max_points_out = 80;
};

inline constexpr const char* kVideoTooShort = "This video is too short to solve";
inline constexpr const char* kRangeTooShort = "This range is too short to solve";
inline constexpr const char* kFramesUnreadable = "Couldn't read enough frames of this video";
inline constexpr const char* kStopped = "Stopped";
inline constexpr const char* kTooLittleDetail = "This shot has too little detail to solve";
inline constexpr const char* kNotSolvable = "Couldn't solve this shot's camera: not enough steady detail to follow";

}  // namespace kovtan::camsolve
