// Editing and scoring a fitted track: a knot cut at any time on a segment's curve, a segment trimmed to a
// time window, a frame span replaced by newly fitted segments, and how much of a frame range a track
// covers. Frame f stands for f / fps × 1000 ms; a segment's from/to frames are inclusive, the spans and
// ranges given here half-open. Results are new records; inputs are never changed.
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <optional>

#include "common/json.h"

namespace kovtan::trackcurve {

// A knot at t_ms on `seg`'s curve, its slopes a finite difference over ±1 ms cut to the knot range.
// Throws std::out_of_range when t_ms lies more than 0.5 ms outside the segment.
Json _cut_knot(const Json& seg, double t_ms);

// `seg` cut to [keep_t0, keep_t1] ms, with knots cut on the curve at new ends; absent when less than one
// frame duration remains. Throws std::invalid_argument for fps 0 and std::out_of_range for a knotless segment.
std::optional<Json> _trim_segment(const Json& seg, double keep_t0, double keep_t1, double fps);

// `existing` with the frames [span_from_frame, span_to_frame) replaced by `new_segments`, sorted by
// from_frame (kept pieces first at equal frames). Throws std::invalid_argument for fps 0.
Json splice_segments(const Json& existing, const Json& new_segments, long long span_from_frame,
                     long long span_to_frame, double fps);

// {coverage, gaps, mean_confidence} of the frames [range_start_frame, range_end_frame). A frame covered by
// several segments counts once, with the confidence of the first segment (by from_frame) that covers it.
Json track_quality(const Json& segments, long long range_start_frame, long long range_end_frame);

}  // namespace kovtan::trackcurve
