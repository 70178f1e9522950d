// Straight-line interpolation through points (xp ascending), holding the end values outside them, and the
// value at a point that equals an xp exactly is that point's own value.
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <vector>

namespace kovtan::linear_interp {

// One value per query x. Throws std::invalid_argument for empty or unequal point lists.
std::vector<double> interp(const std::vector<double>& x, const std::vector<double>& xp, const std::vector<double>& fp);

double interp1(double x, const std::vector<double>& xp, const std::vector<double>& fp);

}  // namespace kovtan::linear_interp
