#include "tracking/hermite_curve.h"

#include <algorithm>
#include <stdexcept>

#include "tracking/curve_records.h"

namespace kovtan::trackfit {

using trackcurve_records::num;

HermiteBasis _hermite_basis(double u) {
  const double u2 = u * u;
  const double u3 = u * u * u;
  HermiteBasis b;
  b.h00 = 2 * u3 - 3 * u2 + 1;
  b.h10 = u3 - 2 * u2 + u;
  b.h01 = -2 * u3 + 3 * u2;
  b.h11 = u3 - u2;
  return b;
}

std::pair<double, double> eval_spline(const Json& knots, double t) {
  if (!knots.is_array() || knots.empty()) throw std::out_of_range("no knots to evaluate");
  const Json& first = knots.front();
  const Json& last = knots.back();
  if (t <= num(first, "t")) return {num(first, "x"), num(first, "y")};
  if (t >= num(last, "t")) return {num(last, "x"), num(last, "y")};
  std::size_t lo = 0;
  for (std::size_t i = 0; i + 1 < knots.size(); ++i) {
    if (num(knots[i], "t") <= t && t <= num(knots[i + 1], "t")) {
      lo = i;
      break;
    }
  }
  const Json& a = knots[lo];
  const Json& b = knots[lo + 1];
  const double at = num(a, "t");
  const double span = std::max(1e-6, num(b, "t") - at);
  const double u = (t - at) / span;
  const HermiteBasis h = _hermite_basis(u);
  const double x = h.h00 * num(a, "x") + h.h10 * span * num(a, "vx") + h.h01 * num(b, "x") +
                   h.h11 * span * num(b, "vx");
  const double y = h.h00 * num(a, "y") + h.h10 * span * num(a, "vy") + h.h01 * num(b, "y") +
                   h.h11 * span * num(b, "vy");
  return {x, y};
}

std::vector<double> _hermite(const std::vector<double>& kt, const std::vector<double>& kx,
                             const std::vector<double>& kv, const std::vector<double>& t) {
  if (kt.size() < 2) throw std::invalid_argument("a Hermite channel needs at least two knots");
  if (kx.size() != kt.size() || kv.size() != kt.size()) {
    throw std::invalid_argument("knot times, values and slopes differ in length");
  }
  const long last_span = static_cast<long>(kt.size()) - 2;
  std::vector<double> out(t.size());
  for (std::size_t j = 0; j < t.size(); ++j) {
    long idx = static_cast<long>(std::upper_bound(kt.begin(), kt.end(), t[j]) - kt.begin()) - 1;
    idx = std::clamp(idx, 0L, last_span);
    const double t0 = kt[idx];
    const double span = std::max(kt[idx + 1] - t0, 1e-6);
    const double u = std::clamp((t[j] - t0) / span, 0.0, 1.0);
    const HermiteBasis h = _hermite_basis(u);
    out[j] = h.h00 * kx[idx] + h.h10 * span * kv[idx] + h.h01 * kx[idx + 1] + h.h11 * span * kv[idx + 1];
  }
  return out;
}

}  // namespace kovtan::trackfit
