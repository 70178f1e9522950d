// Looking up a fitted track (a list of TrackSegment records): which segment covers a time, and the tracked
// region's pose there. Times are milliseconds on the knots' axis; segments are walked in the order given and
// the first covering one answers. Nothing here changes its inputs.
// Thread-safety: pure functions, safe from any thread as long as nobody modifies the segments meanwhile.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "common/json.h"

namespace kovtan::trackcurve {

// Position (Hermite), scale and rotation (linear) and, when both bracketing knots carry them, the eight
// corner numbers (linear) of a track at one time.
struct TrackPose {
  double x = 0, y = 0, s = 1, r = 0;
  std::optional<std::vector<double>> q;

  Json to_json() const;  // {x, y, s, r, q?}
};

// (first knot's t, last knot's t) by list position; both absent without knots.
std::pair<std::optional<double>, std::optional<double>> _time_range(const Json& seg);

// The first segment whose knot range, widened by `slack_ms` on both sides, holds t_ms; nullptr when none.
// The pointer refers into `segments`.
const Json* segment_at_time(const Json& segments, double t_ms, double slack_ms = 0.5);

// The pose at t_ms (clamped into the covering segment's knot range), or absent outside every segment.
std::optional<TrackPose> eval_track(const Json& segments, double t_ms);

}  // namespace kovtan::trackcurve
