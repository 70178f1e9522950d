#include "tracking/trajectory_fit.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "common/pycompat.h"
#include "tracking/curve_records.h"
#include "tracking/hermite_curve.h"

namespace kovtan::trackfit {

using trackcurve_records::num;
using trackcurve_records::number_text;
using trackcurve_records::rounded;

namespace {

double distance_from_curve(const Json& point, const Json& knots) {
  const auto [rx, ry] = eval_spline(knots, num(point, "t"));
  return std::hypot(rx - num(point, "x"), ry - num(point, "y"));
}

// The knot of a point: its own t, x, y (as given, unrounded) and the slopes.
Json point_knot(const Json& p, double vx, double vy) {
  num(p, "t");
  num(p, "x");
  num(p, "y");
  return Json{{"t", p["t"]}, {"x", p["x"]}, {"y", p["y"]}, {"vx", vx}, {"vy", vy}};
}

const Json* non_empty_list(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  if (it == record.end() || !it->is_array() || it->empty()) return nullptr;
  return &*it;
}

}  // namespace

std::pair<std::vector<double>, std::vector<double>> _tangents(const Json& points) {
  const std::size_t n = points.size();
  std::vector<double> vx(n), vy(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lo = i == 0 ? 0 : i - 1;
    const std::size_t hi = std::min(n - 1, i + 1);
    const double dt = std::max(1e-6, num(points[hi], "t") - num(points[lo], "t"));
    vx[i] = (num(points[hi], "x") - num(points[lo], "x")) / dt;
    vy[i] = (num(points[hi], "y") - num(points[lo], "y")) / dt;
  }
  return {vx, vy};
}

double _max_error(const Json& points, const Json& knots) {
  double err = 0.0;
  for (const Json& p : points) err = std::max(err, distance_from_curve(p, knots));
  return err;
}

Json fit_segment(const Json& points, const FitConfig& cfg) {
  if (!points.is_array() || points.empty()) throw std::out_of_range("a segment needs at least one point");
  const std::size_t n = points.size();
  if (n < 2) {
    const Json& p = points[0];
    Json knot = point_knot(p, 0.0, 0.0);
    return Json{{"knots", Json::array({knot})}, {"max_error", 0.0}, {"mean_error", 0.0}, {"source_points", n}};
  }
  const auto [vx, vy] = _tangents(points);
  std::vector<double> times(n);
  Json full_knots = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    const Json& p = points[i];
    times[i] = num(p, "t");
    full_knots.push_back(point_knot(p, vx[i], vy[i]));
  }
  std::set<std::size_t> knot_idxs = {0, n - 1};
  auto build = [&] {
    Json knots = Json::array();
    for (std::size_t i : knot_idxs) knots.push_back(full_knots[i]);
    return knots;
  };
  Json knots = build();
  while (static_cast<long long>(knot_idxs.size()) < cfg.max_knots) {
    double worst_d = 0.0;
    std::optional<std::size_t> worst_p;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = distance_from_curve(points[i], knots);
      if (d > worst_d) {
        worst_d = d;
        worst_p = i;
      }
    }
    if (worst_d <= cfg.max_error_norm || !worst_p) break;
    const double wt = times[*worst_p];
    std::size_t worst_idx = 0;
    double best_gap = std::abs(times[0] - wt);
    for (std::size_t i = 1; i < n; ++i) {
      const double gap = std::abs(times[i] - wt);
      if (gap < best_gap) {
        best_gap = gap;
        worst_idx = i;
      }
    }
    if (knot_idxs.count(worst_idx)) break;
    const bool too_close = std::any_of(knot_idxs.begin(), knot_idxs.end(), [&](std::size_t k) {
      const long long gap = static_cast<long long>(worst_idx) - static_cast<long long>(k);
      return std::llabs(gap) < cfg.min_knot_spacing_frames;
    });
    if (too_close) break;
    knot_idxs.insert(worst_idx);
    knots = build();
  }
  double sum = 0.0;
  for (const Json& p : points) sum += distance_from_curve(p, knots);
  return Json{{"knots", knots},
              {"max_error", rounded(_max_error(points, knots), 5)},
              {"mean_error", rounded(sum / static_cast<double>(n), 5)},
              {"source_points", n}};
}

Json fit_trajectory(const Json& segments, const FitConfig& cfg) {
  Json out = Json::array();
  if (!segments.is_array()) return out;
  for (const Json& seg : segments) {
    if (!seg.is_array() || seg.empty()) continue;
    Json points = Json::array();
    for (const Json& p : seg) {
      num(p, "timestamp_ms");
      num(p, "x");
      num(p, "y");
      points.push_back(Json{{"t", p["timestamp_ms"]}, {"x", p["x"]}, {"y", p["y"]}});
    }
    Json r = fit_segment(points, cfg);
    const std::size_t knot_count = r["knots"].size();
    const double ratio =
        static_cast<double>(r["source_points"].get<long long>()) / static_cast<double>(std::max<std::size_t>(1, knot_count));
    num(seg.front(), "frame_idx");
    num(seg.back(), "frame_idx");
    out.push_back(Json{{"from_frame", seg.front()["frame_idx"]},
                       {"to_frame", seg.back()["frame_idx"]},
                       {"knots", r["knots"]},
                       {"max_error", r["max_error"]},
                       {"mean_error", r["mean_error"]},
                       {"source_points", r["source_points"]},
                       {"knot_count", knot_count},
                       {"compression_ratio", rounded(ratio, 1)}});
  }
  return out;
}

Json keyframes_from_track(const Json& track_doc, std::optional<double> slice_start_s,
                          std::optional<double> slice_end_s, std::optional<double> /*fps*/,
                          const std::string& apply_as, double seed_scale) {
  Json out = Json::array();
  const Json* segments = non_empty_list(track_doc, "segments");
  if (!segments) return out;
  std::optional<double> t0_ms, t1_ms;
  if (slice_start_s) t0_ms = *slice_start_s * 1000.0;
  if (slice_end_s) t1_ms = *slice_end_s * 1000.0;

  struct Point {
    double t, x, y;
  };
  std::vector<Point> collected;
  for (const Json& seg : *segments) {
    const Json* knots = non_empty_list(seg, "knots");
    if (!knots) continue;
    const double seg_t0 = num(knots->front(), "t");
    const double seg_t1 = num(knots->back(), "t");
    if ((t0_ms && seg_t1 < *t0_ms) || (t1_ms && seg_t0 > *t1_ms)) continue;
    const double lo = t0_ms ? std::max(seg_t0, *t0_ms) : seg_t0;
    const double hi = t1_ms ? std::min(seg_t1, *t1_ms) : seg_t1;
    for (const Json& k : *knots) {
      const double t = num(k, "t");
      if (lo <= t && t <= hi) collected.push_back({t, num(k, "x"), num(k, "y")});
    }
    const auto [lx, ly] = eval_spline(*knots, lo);
    collected.push_back({lo, lx, ly});
    const auto [hx, hy] = eval_spline(*knots, hi);
    collected.push_back({hi, hx, hy});
  }
  if (collected.empty()) return out;
  std::stable_sort(collected.begin(), collected.end(), [](const Point& a, const Point& b) { return a.t < b.t; });
  std::vector<Point> kept;
  for (const Point& p : collected) {
    if (kept.empty() || p.t != kept.back().t) kept.push_back(p);
  }
  const double t_ref = kept.front().t;
  const bool mask = apply_as == "mask";
  for (const Point& p : kept) {
    const double t_rel_s = (p.t - t_ref) / 1000.0;
    const double xs = (p.x - 0.5) * 2.0;
    const double ys = (p.y - 0.5) * 2.0;
    if (mask) {
      out.push_back(Json{{"t", rounded(t_rel_s, 4)},
                         {"mask_x", rounded(xs, 5)},
                         {"mask_y", rounded(ys, 5)},
                         {"mask_w", rounded(seed_scale, 5)},
                         {"mask_h", rounded(seed_scale, 5)}});
    } else {
      out.push_back(Json{{"t", rounded(t_rel_s, 4)},
                         {"x", rounded(xs, 5)},
                         {"y", rounded(ys, 5)},
                         {"scale", rounded(seed_scale, 5)},
                         {"rotation", 0.0},
                         {"opacity", 1.0},
                         {"ease", "linear"}});
    }
  }
  return out;
}

Json validate_fit(const Json& fitted, double error_warn) {
  if (!fitted.is_array() || fitted.empty()) {
    return Json{{"segments", 0}, {"warnings", Json::array({"no fitted segments"})}};
  }
  double source_points = 0, stored_knots = 0, mean_sum = 0;
  bool integral_points = true, integral_knots = true;
  double max_error = -INFINITY;
  const Json* worst = nullptr;
  std::size_t over = 0;
  for (const Json& seg : fitted) {
    const double me = num(seg, "max_error");
    mean_sum += num(seg, "mean_error");
    source_points += num(seg, "source_points");
    stored_knots += num(seg, "knot_count");
    integral_points = integral_points && seg["source_points"].is_number_integer();
    integral_knots = integral_knots && seg["knot_count"].is_number_integer();
    num(seg, "from_frame");
    num(seg, "to_frame");
    max_error = std::max(max_error, me);
    if (me > error_warn) {
      ++over;
      if (!worst || me > num(*worst, "max_error")) worst = &seg;
    }
  }
  Json warnings = Json::array();
  if (worst) {
    warnings.push_back(std::to_string(over) + "/" + std::to_string(fitted.size()) + " segments over error budget " +
                       pycompat::py_float_str(error_warn) + "; worst " + number_text((*worst)["max_error"]) +
                       " on frames " + number_text((*worst)["from_frame"]) + "-" +
                       number_text((*worst)["to_frame"]));
  }
  auto total = [](double v, bool integral) { return integral ? Json(static_cast<long long>(v)) : Json(v); };
  return Json{{"segments", fitted.size()},
              {"source_points", total(source_points, integral_points)},
              {"stored_knots", total(stored_knots, integral_knots)},
              {"compression_ratio", rounded(source_points / std::max(1.0, stored_knots), 1)},
              {"max_error", rounded(max_error, 5)},
              {"mean_error", rounded(mean_sum / static_cast<double>(fitted.size()), 5)},
              {"warnings", warnings}};
}

}  // namespace kovtan::trackfit
