#include "tracking/track_segments.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "tracking/curve_records.h"
#include "tracking/hermite_curve.h"
#include "tracking/linear_interp.h"

namespace kovtan::trackcurve {

using trackcurve_records::as_number;
using trackcurve_records::num;
using trackcurve_records::num_or;
using trackcurve_records::rounded;
using trackcurve_records::six_digits;

namespace {

struct Channels {
  std::vector<double> t, x, y, s, r, c;
  std::vector<std::array<double, 8>> q;  // empty unless every sample has corners
};

Channels read_channels(const Json& samples) {
  Channels ch;
  const std::size_t n = samples.size();
  bool all_q = true;
  for (const Json& smp : samples) {
    ch.t.push_back(num(smp, "t"));
    ch.x.push_back(num(smp, "x"));
    ch.y.push_back(num(smp, "y"));
    ch.s.push_back(num_or(smp, "s", 1.0));
    ch.r.push_back(num_or(smp, "r", 0.0));
    ch.c.push_back(num_or(smp, "c", 1.0));
    all_q = all_q && smp.contains("q");
  }
  if (all_q) {
    ch.q.reserve(n);
    for (const Json& smp : samples) {
      const Json& q = smp["q"];
      if (!q.is_array() || q.size() < 8) throw std::out_of_range("'q' needs eight corner numbers");
      std::array<double, 8> row{};
      for (std::size_t k = 0; k < 8; ++k) row[k] = as_number(q[k], "q");
      ch.q.push_back(row);
    }
  }
  return ch;
}

// Largest of the position, scale, rotation and corner errors of every sample for the knot samples `ids`.
std::vector<double> errors_for(const Channels& ch, const std::vector<double>& vx, const std::vector<double>& vy,
                               const std::vector<std::size_t>& ids, double size_ref) {
  auto pick = [&](const std::vector<double>& v) {
    std::vector<double> out;
    out.reserve(ids.size());
    for (std::size_t i : ids) out.push_back(v[i]);
    return out;
  };
  const std::vector<double> kt = pick(ch.t);
  const std::vector<double> hx = trackfit::_hermite(kt, pick(ch.x), pick(vx), ch.t);
  const std::vector<double> hy = trackfit::_hermite(kt, pick(ch.y), pick(vy), ch.t);
  const std::vector<double> ls = linear_interp::interp(ch.t, kt, pick(ch.s));
  const std::vector<double> lr = linear_interp::interp(ch.t, kt, pick(ch.r));
  const std::size_t n = ch.t.size();
  std::vector<double> err(n);
  for (std::size_t j = 0; j < n; ++j) {
    double e = std::hypot(hx[j] - ch.x[j], hy[j] - ch.y[j]);
    e = std::max(e, std::abs(ls[j] - ch.s[j]) * size_ref);
    e = std::max(e, std::abs((lr[j] - ch.r[j]) * std::numbers::pi / 180.0) * size_ref);
    err[j] = e;
  }
  if (!ch.q.empty()) {
    for (std::size_t c = 0; c < 4; ++c) {
      std::vector<double> qx(n), qy(n);
      for (std::size_t j = 0; j < n; ++j) {
        qx[j] = ch.q[j][2 * c];
        qy[j] = ch.q[j][2 * c + 1];
      }
      const std::vector<double> lx = linear_interp::interp(ch.t, kt, pick(qx));
      const std::vector<double> ly = linear_interp::interp(ch.t, kt, pick(qy));
      for (std::size_t j = 0; j < n; ++j) err[j] = std::max(err[j], std::hypot(lx[j] - qx[j], ly[j] - qy[j]));
    }
  }
  return err;
}

Json knot_of(const Channels& ch, std::size_t i, double vx, double vy) {
  Json k = {{"t", rounded(ch.t[i], 2)}, {"x", rounded(ch.x[i], 5)}, {"y", rounded(ch.y[i], 5)},
            {"vx", six_digits(vx)},      {"vy", six_digits(vy)},     {"s", rounded(ch.s[i], 4)},
            {"r", rounded(ch.r[i], 3)}};
  if (!ch.q.empty()) {
    Json q = Json::array();
    for (double v : ch.q[i]) q.push_back(rounded(v, 5));
    k["q"] = q;
  }
  return k;
}

}  // namespace

Json fit_track_segment(const Json& samples, double size_ref, const TrackFitConfig& cfg) {
  if (!samples.is_array() || samples.empty()) throw std::out_of_range("a segment needs at least one sample");
  const std::size_t n = samples.size();
  const Channels ch = read_channels(samples);
  num(samples.front(), "i");
  num(samples.back(), "i");
  double conf_sum = 0.0;
  for (double c : ch.c) conf_sum += c;
  Json seg = {{"from_frame", samples.front()["i"]},
              {"to_frame", samples.back()["i"]},
              {"source_points", n},
              {"confidence", rounded(conf_sum / static_cast<double>(n), 3)},
              {"min_confidence", rounded(*std::min_element(ch.c.begin(), ch.c.end()), 3)}};
  if (n < 2) {
    seg["knots"] = Json::array({knot_of(ch, 0, 0.0, 0.0)});
    seg["max_error"] = 0.0;
    seg["mean_error"] = 0.0;
    seg["knot_count"] = 1;
    seg["compression_ratio"] = 1.0;
    return seg;
  }
  std::vector<double> vx(n), vy(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t lo = k == 0 ? 0 : k - 1;
    const std::size_t hi = std::min(k + 1, n - 1);
    const double dt = std::max(ch.t[hi] - ch.t[lo], 1e-6);
    vx[k] = (ch.x[hi] - ch.x[lo]) / dt;
    vy[k] = (ch.y[hi] - ch.y[lo]) / dt;
  }
  std::vector<std::size_t> ids = {0, n - 1};
  const std::size_t limit =
      static_cast<std::size_t>(std::clamp<long long>(cfg.max_knots, 0, static_cast<long long>(n)));
  std::vector<double> err = errors_for(ch, vx, vy, ids, size_ref);
  while (ids.size() < limit) {
    const std::size_t worst = static_cast<std::size_t>(std::max_element(err.begin(), err.end()) - err.begin());
    if (err[worst] <= cfg.max_error_norm) break;
    auto pos = std::lower_bound(ids.begin(), ids.end(), worst);
    if (pos != ids.end() && *pos == worst) break;
    ids.insert(pos, worst);
    err = errors_for(ch, vx, vy, ids, size_ref);
  }
  Json knots = Json::array();
  for (std::size_t i : ids) knots.push_back(knot_of(ch, i, vx[i], vy[i]));
  double err_sum = 0.0;
  for (double e : err) err_sum += e;
  seg["knots"] = knots;
  seg["max_error"] = rounded(*std::max_element(err.begin(), err.end()), 5);
  seg["mean_error"] = rounded(err_sum / static_cast<double>(n), 5);
  seg["knot_count"] = ids.size();
  seg["compression_ratio"] = rounded(static_cast<double>(n) / static_cast<double>(ids.size()), 1);
  return seg;
}

Json fit_track_segments(const Json& samples_by_segment, const Json& seed_box_norm, const TrackFitConfig& cfg,
                        const std::string& source) {
  if (!seed_box_norm.is_array() || seed_box_norm.size() < 4) {
    throw std::out_of_range("the seed box needs four numbers");
  }
  const double size_ref = 0.5 * std::hypot(as_number(seed_box_norm[2], "seed_box_norm") - as_number(seed_box_norm[0], "seed_box_norm"),
                                           as_number(seed_box_norm[3], "seed_box_norm") - as_number(seed_box_norm[1], "seed_box_norm"));
  Json out = Json::array();
  if (!samples_by_segment.is_array()) return out;
  for (const Json& samples : samples_by_segment) {
    if (!samples.is_array() || samples.empty()) continue;
    Json seg = fit_track_segment(samples, size_ref, cfg);
    seg["source"] = source;
    out.push_back(std::move(seg));
  }
  return out;
}

}  // namespace kovtan::trackcurve
