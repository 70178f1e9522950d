#include "tracking/linear_interp.h"

#include <algorithm>
#include <stdexcept>

namespace kovtan::linear_interp {

double interp1(double x, const std::vector<double>& xp, const std::vector<double>& fp) {
  if (xp.empty() || xp.size() != fp.size()) throw std::invalid_argument("interpolation points are empty or unequal");
  if (!(x > xp.front())) {
    if (x == xp.front() || x < xp.front()) return fp.front();
    return x;  // NaN stays NaN
  }
  if (x >= xp.back()) return fp.back();
  const std::size_t j = static_cast<std::size_t>(std::upper_bound(xp.begin(), xp.end(), x) - xp.begin()) - 1;
  const double dx = xp[j + 1] - xp[j];
  if (dx == 0.0) return fp[j + 1];
  const double slope = (fp[j + 1] - fp[j]) / dx;
  return slope * (x - xp[j]) + fp[j];
}

std::vector<double> interp(const std::vector<double>& x, const std::vector<double>& xp, const std::vector<double>& fp) {
  std::vector<double> out;
  out.reserve(x.size());
  for (double v : x) out.push_back(interp1(v, xp, fp));
  return out;
}

}  // namespace kovtan::linear_interp
