// The tracking modes, the tuning record every tracking stage reads, and the sentences a track job fails
// with. A TrackConfig is a plain value: whoever builds one may set any field before handing it over, and
// nothing changes it afterwards. Thread-safety: plain values, safe to copy and share read-only.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kovtan::trackpro {

// Tracking modes, in this order: "position" reports the centre only, "transform" adds scale and rotation
// (both use a similarity motion model), "perspective" fits a homography and reports the corners too.
inline const std::array<std::string, 3> MODES = {"position", "transform", "perspective"};

// Exact, case-sensitive.
bool is_mode(std::string_view mode);

// The sentences of TrackError, word for word.
inline constexpr const char* kMsgCantReadVideo = "Couldn't read this video";
inline constexpr const char* kMsgNoVideo = "This file has no video";
inline constexpr const char* kMsgBadBox = "The region to track must be a box inside the frame";
inline constexpr const char* kMsgNoFrames = "Couldn't read any frames from this video";
inline constexpr const char* kMsgSeedOutside = "The frame you marked is outside the range to track";
inline constexpr const char* kMsgTooSmall = "That region is too small to track \u2014 mark a larger one";
inline constexpr const char* kMsgBadFingerprint = "This track's saved appearance can't be read";
inline constexpr const char* kMsgCancelled = "Tracking was cancelled";
// "mode must be one of position, transform, perspective".
std::string mode_error_message();

struct TrackConfig {
  int track_width = 960;             // widest tracking frame; sources are scaled down to it, never up
  int chunk_frames = 96;             // frames per decoder child
  int cache_chunks = 3;              // decoded chunks kept, least recently used dropped first
  int max_corners = 160;             // corner features taken inside the region at one detection
  int min_points = 24;               // fewer inliers than this after a step: detect afresh
  int redetect_every = 12;           // also detect afresh on steps that are multiples of this
  double fb_thresh = 1.2;            // forward-backward flow error (px) a point must stay strictly below
  double ransac_thresh = 1.5;        // similarity RANSAC threshold (px); the homography uses 1.4x this
  int lost_patience = 3;             // consecutive rejected steps before the target counts as lost
  int refine_every = 4;              // ECC refinement on every n-th step of an unbroken accepted run
  double refine_min_cc = 0.8;        // least ECC correlation at which a refinement is taken
  int template_long_side = 96;       // long side of the canonical patch and of the fingerprint template
  double template_accept = 0.55;     // least correlation at which the tracker's patch search accepts
  int min_segment_frames = 5;        // shorter segments are dropped unless they hold the marked frame
  double dense_search_s = 1.5;       // after a loss, every frame is searched for this long
  double sparse_search_step_s = 0.25;  // then one frame per this many seconds (at least one frame)
  int max_reacquires = 12;           // re-acquisitions allowed per direction pass
  int fingerprint_long_side = 256;   // long side of the canonical view the fingerprint keypoints live in
  int fingerprint_min_matches = 10;  // least descriptors, keypoints and ratio-test matches of a feature search
  int fingerprint_min_inliers = 8;   // least homography inliers of a feature search
};

}  // namespace kovtan::trackpro
