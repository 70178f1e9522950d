// Keyframes that make an overlay layer (or its mask) follow a fitted track through a clip. The track is
// sampled at the caller's times, lost samples hold the last tracked pose, the motion is optionally smoothed
// run by run, and a greedy reduction keeps only the samples needed to reproduce every channel within its
// tolerance by straight lines.
// Thread-safety: pure functions, safe from any thread as long as nobody modifies the segments meanwhile.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace kovtan::trackcurve {

struct ClipKeyframeOptions {
  std::vector<double> local_times_s;                 // the layer's sample times, increasing
  std::vector<std::optional<double>> source_times_ms;  // the track's time for each; absent: no tracked source
  std::string apply_as = "transform";                // "transform", "mask", anything else: position only
  // Track (u, v) in frame fractions to the keyframe's position units; default ((u-0.5)·2, (v-0.5)·2).
  std::function<std::pair<double, double>(double, double)> map_point;
  Json base = Json::object();  // x, y, scale, rotation, opacity; each missing key takes its default
  std::string offset_mode = "center";  // "keep": the layer starts where `base` puts it
  std::pair<double, double> offset = {0.0, 0.0};
  double smooth = 0.0;          // 0..1; a full strength smooths over 0.2 s
  bool hide_when_lost = false;  // lost samples get opacity 0
  double fps = 30.0;            // samples per second of local_times_s (smoothing width only)
  double mask_size = 1.0;       // mask width and height at the first tracked sample
  long long max_keyframes = 400;
};

// The keyframes, ascending; empty when no sample could be tracked. Throws std::out_of_range when
// source_times_ms has a tracked entry past the end of local_times_s.
Json clip_keyframes_from_track(const Json& segments, const ClipKeyframeOptions& opts);

// Each run of valid samples smoothed on its own with a Gaussian of `sigma` samples, padded by its own end
// values; invalid samples are copied. sigma <= 0 returns `values` unchanged.
std::vector<double> _smooth_runs(const std::vector<double>& values, const std::vector<bool>& valid, double sigma);

}  // namespace kovtan::trackcurve
