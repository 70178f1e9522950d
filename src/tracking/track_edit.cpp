#include "tracking/track_edit.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "common/pycompat.h"
#include "tracking/curve_records.h"
#include "tracking/track_lookup.h"

namespace kovtan::trackcurve {

using trackcurve_records::num;
using trackcurve_records::num_or;
using trackcurve_records::rounded;

namespace {

void require_fps(double fps) {
  if (fps == 0.0) throw std::invalid_argument("fps must not be 0");
}

long long from_frame_of(const Json& seg) { return static_cast<long long>(num(seg, "from_frame")); }

// Segments sorted by from_frame, stable: equal frames keep their order.
std::vector<const Json*> by_from_frame(const std::vector<const Json*>& segs) {
  std::vector<std::pair<double, const Json*>> keyed;
  for (const Json* s : segs) keyed.emplace_back(num(*s, "from_frame"), s);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Json*> out;
  for (const auto& [k, s] : keyed) out.push_back(s);
  return out;
}

}  // namespace

Json _cut_knot(const Json& seg, double t_ms) {
  const Json one = Json::array({seg});
  const std::optional<TrackPose> p = eval_track(one, t_ms);
  if (!p) throw std::out_of_range("the time lies outside the segment");
  const auto [t0, t1] = _time_range(seg);
  const double lo = std::max(*t0, t_ms - 1.0);
  const double hi = std::min(*t1, t_ms + 1.0);
  const std::optional<TrackPose> a = eval_track(one, lo);
  const std::optional<TrackPose> b = eval_track(one, hi);
  const double dt = std::max(hi - lo, 1e-06);
  Json knot = {{"t", rounded(t_ms, 2)},        {"x", rounded(p->x, 5)}, {"y", rounded(p->y, 5)},
               {"vx", (b->x - a->x) / dt},     {"vy", (b->y - a->y) / dt},
               {"s", rounded(p->s, 4)},        {"r", rounded(p->r, 3)}};
  if (p->q) {
    Json q = Json::array();
    for (double v : *p->q) q.push_back(rounded(v, 5));
    knot["q"] = q;
  }
  return knot;
}

std::optional<Json> _trim_segment(const Json& seg, double keep_t0, double keep_t1, double fps) {
  require_fps(fps);
  const auto [t0, t1] = _time_range(seg);
  if (!t0) throw std::out_of_range("the segment has no knots");
  const double a = std::max(*t0, keep_t0);
  const double b = std::min(*t1, keep_t1);
  if (b - a < 1000.0 / fps) return std::nullopt;
  const Json& knots = seg["knots"];
  Json kept = Json::array();
  kept.push_back(a == *t0 ? knots.front() : _cut_knot(seg, a));
  for (const Json& k : knots) {
    const double t = num(k, "t");
    if (a < t && t < b) kept.push_back(k);
  }
  kept.push_back(b == *t1 ? knots.back() : _cut_knot(seg, b));
  Json out = seg;
  out["knots"] = kept;
  out["knot_count"] = kept.size();
  out["from_frame"] = pycompat::py_round_int(a / 1000.0 * fps);
  out["to_frame"] = pycompat::py_round_int(b / 1000.0 * fps);
  return out;
}

Json splice_segments(const Json& existing, const Json& new_segments, long long span_from_frame,
                     long long span_to_frame, double fps) {
  require_fps(fps);
  const double t_from = static_cast<double>(span_from_frame) / fps * 1000.0;
  const double t_to = static_cast<double>(span_to_frame - 1) / fps * 1000.0;
  const double frame_ms = 1000.0 / fps;
  std::vector<Json> kept;
  if (existing.is_array()) {
    for (const Json& seg : existing) {
      const auto [t0, t1] = _time_range(seg);
      if (!t0) continue;
      if (*t1 < t_from || *t0 > t_to) {
        kept.push_back(seg);
        continue;
      }
      if (auto before = _trim_segment(seg, *t0, t_from - frame_ms, fps)) kept.push_back(std::move(*before));
      if (auto after = _trim_segment(seg, t_to + frame_ms, *t1, fps)) kept.push_back(std::move(*after));
    }
  }
  std::vector<const Json*> all;
  for (const Json& s : kept) all.push_back(&s);
  if (new_segments.is_array()) {
    for (const Json& seg : new_segments) all.push_back(&seg);
  }
  Json out = Json::array();
  for (const Json* s : by_from_frame(all)) out.push_back(*s);
  return out;
}

Json track_quality(const Json& segments, long long range_start_frame, long long range_end_frame) {
  const long long span = std::max(1LL, range_end_frame - range_start_frame);
  Json gaps = Json::array();
  long long cursor = range_start_frame;
  long long covered = 0;
  double conf_sum = 0.0;
  std::vector<const Json*> segs;
  if (segments.is_array()) {
    for (const Json& s : segments) segs.push_back(&s);
  }
  for (const Json* seg : by_from_frame(segs)) {
    const long long a = std::max(from_frame_of(*seg), range_start_frame);
    const long long b = std::min(static_cast<long long>(num(*seg, "to_frame")) + 1, range_end_frame);
    if (b <= a) continue;
    if (a - cursor > 1) gaps.push_back(Json{{"from_frame", cursor}, {"to_frame", a - 1}});
    const long long fresh = std::max(0LL, b - std::max(a, cursor));
    covered += fresh;
    conf_sum += num_or(*seg, "confidence", 1.0) * static_cast<double>(fresh);
    cursor = std::max(cursor, b);
  }
  if (range_end_frame - cursor > 1) gaps.push_back(Json{{"from_frame", cursor}, {"to_frame", range_end_frame - 1}});
  const double coverage = std::min(1.0, static_cast<double>(covered) / static_cast<double>(span));
  const double mean = covered != 0 ? pycompat::py_round(conf_sum / static_cast<double>(std::max(covered, 1LL)), 3) : 0.0;
  return Json{{"coverage", rounded(coverage, 4)}, {"gaps", gaps}, {"mean_confidence", mean}};
}

}  // namespace kovtan::trackcurve
