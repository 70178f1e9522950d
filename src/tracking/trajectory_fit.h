// Two-dimensional trajectory fitting: a tracked point's timed positions become Hermite knots chosen one per
// pass at the point the curve misses most, until every point is within the budget, the knot budget is
// spent or the candidate sits too close to a knot. Also the keyframes of such a fitted track and a short
// report on a list of fitted segments. Knot values are the points' own, unrounded.
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace kovtan::trackfit {

struct FitConfig {
  // Largest distance of any point from the curve, in frame fractions, before the fit may stop.
  double max_error_norm = 0.01;
  // Knots per segment, the two ends included.
  int max_knots = 40;
  // A new knot this close (in point positions) to an existing one ends the fit: neighbouring knots would
  // chase single-frame noise.
  int min_knot_spacing_frames = 2;
};

// Slopes per millisecond at every point: central differences inside, one-sided at the ends, with the time
// difference floored at 1e-6.
std::pair<std::vector<double>, std::vector<double>> _tangents(const Json& points);

// Largest distance of any point (`t`, `x`, `y`) from the curve of `knots`; 0.0 when none is above 0.
double _max_error(const Json& points, const Json& knots);

// Fits one non-empty list of points {t, x, y}: {knots, max_error, mean_error, source_points}.
// Throws std::out_of_range for an empty list and the key errors of a point without t, x or y.
Json fit_segment(const Json& points, const FitConfig& cfg = {});

// Fits every non-empty segment of trajectory points {timestamp_ms, x, y, frame_idx}, in order, adding
// from_frame, to_frame, knot_count and compression_ratio. A failing segment fails the whole call.
Json fit_trajectory(const Json& segments, const FitConfig& cfg = {});

// Keyframes that make a layer (or, with apply_as "mask", its mask) follow a fitted track document
// {segments: [{knots: [...]}, ...]}, optionally for a slice of its time axis in seconds. `t` counts from
// the first emitted point. `fps` is accepted and has no effect.
Json keyframes_from_track(const Json& track_doc, std::optional<double> slice_start_s = std::nullopt,
                          std::optional<double> slice_end_s = std::nullopt,
                          std::optional<double> fps = std::nullopt, const std::string& apply_as = "position",
                          double seed_scale = 1.0);

// Totals and error report of fitted segments; an empty list gives {segments: 0, warnings: [...]} only.
Json validate_fit(const Json& fitted, double error_warn = 0.02);

}  // namespace kovtan::trackfit
