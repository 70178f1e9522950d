// Cubic Hermite knot curves: between two knots a track's x and y follow the Hermite span through both knot
// values with both knots' slopes (per millisecond); outside the knot range both evaluators hold the end
// knot's value. Knots are records with `t` (ms), `x`, `y`, `vx`, `vy`; other keys are not read here.
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <utility>
#include <vector>

#include "common/json.h"

namespace kovtan::trackfit {

struct HermiteBasis {
  double h00 = 0, h10 = 0, h01 = 0, h11 = 0;
};

// The basis at span parameter u: (1, 0, 0, 0) at 0 and (0, 0, 1, 0) at 1.
HermiteBasis _hermite_basis(double u);

// The curve's (x, y) at time t. The span is found by a linear scan; a span shorter than 1e-6 ms is
// floored. Throws std::out_of_range for an empty knot list, and the key errors of curve_records for a knot
// that lacks one of the five keys.
std::pair<double, double> eval_spline(const Json& knots, double t);

// One channel at many times at once: kt ascending (at least two), kx values, kv slopes per ms. A time
// before the first knot uses the first span, one after the last the last span, u clipped to 0..1.
// Throws std::invalid_argument for fewer than two knots or lengths that differ.
std::vector<double> _hermite(const std::vector<double>& kt, const std::vector<double>& kx,
                             const std::vector<double>& kv, const std::vector<double>& t);

}  // namespace kovtan::trackfit
