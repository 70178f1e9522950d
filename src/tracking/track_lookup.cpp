#include "tracking/track_lookup.h"

#include <algorithm>

#include "tracking/curve_records.h"
#include "tracking/hermite_curve.h"

namespace kovtan::trackcurve {

using trackcurve_records::as_number;
using trackcurve_records::num;
using trackcurve_records::num_or;

Json TrackPose::to_json() const {
  Json out = {{"x", x}, {"y", y}, {"s", s}, {"r", r}};
  if (q) out["q"] = *q;
  return out;
}

std::pair<std::optional<double>, std::optional<double>> _time_range(const Json& seg) {
  if (!seg.is_object()) return {};
  auto it = seg.find("knots");
  if (it == seg.end() || !it->is_array() || it->empty()) return {};
  const Json& first_t = it->front().is_object() ? it->front().value("t", Json()) : Json();
  if (first_t.is_null()) {
    num(it->front(), "t");  // a knot without `t` is an error, a null one skips the segment
    return {};
  }
  return {as_number(first_t, "t"), num(it->back(), "t")};
}

const Json* segment_at_time(const Json& segments, double t_ms, double slack_ms) {
  if (!segments.is_array()) return nullptr;
  for (const Json& seg : segments) {
    const auto [t0, t1] = _time_range(seg);
    if (!t0) continue;
    if (*t0 - slack_ms <= t_ms && t_ms <= *t1 + slack_ms) return &seg;
  }
  return nullptr;
}

std::optional<TrackPose> eval_track(const Json& segments, double t_ms) {
  const Json* seg = segment_at_time(segments, t_ms);
  if (!seg) return std::nullopt;
  if (!seg->contains("knots")) throw std::out_of_range("missing key 'knots'");
  const Json& knots = (*seg)["knots"];
  const std::size_t n = knots.size();
  const double t = std::min(std::max(t_ms, num(knots.front(), "t")), num(knots.back(), "t"));
  const auto [x, y] = trackfit::eval_spline(knots, t);
  std::size_t lo = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (num(knots[i], "t") <= t && t <= num(knots[i + 1], "t")) {
      lo = i;
      break;
    }
  }
  const Json& a = knots[lo];
  const Json& b = knots[std::min(lo + 1, n - 1)];
  const double at = num(a, "t"), bt = num(b, "t");
  const double u = bt > at ? (t - at) / (bt - at) : 0.0;
  TrackPose pose;
  pose.x = x;
  pose.y = y;
  const double as = num_or(a, "s", 1.0), bs = num_or(b, "s", 1.0);
  const double ar = num_or(a, "r", 0.0), br = num_or(b, "r", 0.0);
  pose.s = as + (bs - as) * u;
  pose.r = ar + (br - ar) * u;
  if (a.contains("q") && b.contains("q")) {
    const Json& qa = a["q"];
    const Json& qb = b["q"];
    std::vector<double> q;
    const std::size_t m = std::min(qa.size(), qb.size());
    for (std::size_t k = 0; k < m; ++k) {
      const double va = as_number(qa[k], "q"), vb = as_number(qb[k], "q");
      q.push_back(va + (vb - va) * u);
    }
    pose.q = std::move(q);
  }
  return pose;
}

}  // namespace kovtan::trackcurve
