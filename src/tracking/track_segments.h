// Track segment fitting: each run of per-frame track samples becomes a TrackSegment, a short list of knots
// chosen greedily at the worst-fitted sample until every sample is within the error budget. Position is a
// Hermite curve with tangents from the samples; scale, rotation and corners are straight lines between
// knots, with scale and rotation errors weighted by half the seed box's diagonal so every error is a
// distance in frame units. Records are ordered JSON: the keys and their order are what the service reads.
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <string>

#include "common/json.h"

namespace kovtan::trackcurve {

struct TrackFitConfig {
  // Largest accepted error of any sample, in frame fractions: a tenth of a percent of the frame is below
  // what a viewer sees on a pinned layer.
  double max_error_norm = 0.001;
  // Knots per segment: bounds the record the service stores and the fitting's work (one full error pass
  // per knot).
  long long max_knots = 600;
};

// One segment of samples {i, t, x, y, s?, r?, c?, q?} (ascending t) → the segment without `source`.
// Throws std::out_of_range for an empty list or a missing required key, std::invalid_argument for a value
// that is not a number.
Json fit_track_segment(const Json& samples, double size_ref, const TrackFitConfig& cfg = {});

// Every non-empty sample list in order, `source` ("seed" or "retrack") added last. The seed box is
// (x0, y0, x1, y1) in frame fractions; fewer than four numbers throw std::out_of_range before any segment
// is looked at. A failing segment fails the whole call.
Json fit_track_segments(const Json& samples_by_segment, const Json& seed_box_norm, const TrackFitConfig& cfg = {},
                        const std::string& source = "seed");

}  // namespace kovtan::trackcurve
