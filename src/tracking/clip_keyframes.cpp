#include "tracking/clip_keyframes.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "common/pycompat.h"
#include "tracking/curve_records.h"
#include "tracking/linear_interp.h"
#include "tracking/track_lookup.h"

namespace kovtan::trackcurve {

using trackcurve_records::num_or;
using trackcurve_records::rounded;

std::vector<double> _smooth_runs(const std::vector<double>& values, const std::vector<bool>& valid, double sigma) {
  if (!(sigma > 0)) return values;
  const long long radius = std::max(1LL, pycompat::py_round_int(3 * sigma));
  std::vector<double> kernel;
  double sum = 0.0;
  for (long long k = -radius; k <= radius; ++k) {
    const double w = std::exp(-0.5 * std::pow(static_cast<double>(k) / sigma, 2));
    kernel.push_back(w);
    sum += w;
  }
  for (double& w : kernel) w /= sum;
  std::vector<double> out = values;
  const std::size_t n = values.size();
  std::size_t i = 0;
  while (i < n) {
    if (!valid[i]) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && valid[j]) ++j;
    std::vector<double> padded(static_cast<std::size_t>(radius), values[i]);
    padded.insert(padded.end(), values.begin() + static_cast<long>(i), values.begin() + static_cast<long>(j));
    padded.insert(padded.end(), static_cast<std::size_t>(radius), values[j - 1]);
    for (std::size_t k = 0; k < j - i; ++k) {
      double acc = 0.0;
      // A true convolution: the kernel runs backwards over the window (it is symmetric, so the same sum).
      for (std::size_t m = 0; m < kernel.size(); ++m) acc += padded[k + m] * kernel[kernel.size() - 1 - m];
      out[i + k] = acc;
    }
    i = j;
  }
  return out;
}

namespace {

struct Base {
  double x = 0, y = 0, scale = 1, rotation = 0, opacity = 1;
};

Base read_base(const Json& base) {
  Base b;
  if (!base.is_object()) return b;
  b.x = num_or(base, "x", b.x);
  b.y = num_or(base, "y", b.y);
  b.scale = num_or(base, "scale", b.scale);
  b.rotation = num_or(base, "rotation", b.rotation);
  b.opacity = num_or(base, "opacity", b.opacity);
  return b;
}

// Greedy reduction: the kept samples whose straight lines reproduce every channel within its tolerance.
std::vector<std::size_t> reduce(const std::vector<double>& t, const std::vector<std::vector<double>>& channels,
                                const std::vector<double>& tolerances, const std::vector<bool>& valid,
                                long long max_keyframes) {
  const std::size_t n = t.size();
  std::vector<std::size_t> ids = {0, n - 1};
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (valid[k] != valid[k + 1]) {
      ids.push_back(k);
      ids.push_back(k + 1);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const long long limit = std::min<long long>(max_keyframes, static_cast<long long>(n));
  while (static_cast<long long>(ids.size()) < limit) {
    std::vector<double> kt;
    for (std::size_t i : ids) kt.push_back(t[i]);
    std::vector<double> err(n, 0.0);
    for (std::size_t c = 0; c < channels.size(); ++c) {
      std::vector<double> kv;
      for (std::size_t i : ids) kv.push_back(channels[c][i]);
      const std::vector<double> approx = linear_interp::interp(t, kt, kv);
      for (std::size_t j = 0; j < n; ++j) {
        err[j] = std::max(err[j], std::abs(approx[j] - channels[c][j]) / tolerances[c]);
      }
    }
    const std::size_t worst = static_cast<std::size_t>(std::max_element(err.begin(), err.end()) - err.begin());
    if (err[worst] <= 1.0) break;
    auto pos = std::lower_bound(ids.begin(), ids.end(), worst);
    if (pos != ids.end() && *pos == worst) break;
    ids.insert(pos, worst);
  }
  return ids;
}

}  // namespace

Json clip_keyframes_from_track(const Json& segments, const ClipKeyframeOptions& opts) {
  const Base base = read_base(opts.base);
  auto map_point = opts.map_point ? opts.map_point : [](double u, double v) {
    return std::pair<double, double>{(u - 0.5) * 2.0, (v - 0.5) * 2.0};
  };
  const std::size_t n = opts.local_times_s.size();
  std::vector<double> tx(n, 0.0), ty(n, 0.0), ts(n, 0.0), tr(n, 0.0);
  std::vector<bool> valid(n, false);
  for (std::size_t i = 0; i < opts.source_times_ms.size(); ++i) {
    if (!opts.source_times_ms[i]) continue;
    const std::optional<TrackPose> pose = eval_track(segments, *opts.source_times_ms[i]);
    if (!pose) continue;
    if (i >= n) throw std::out_of_range("source_times_ms is longer than local_times_s");
    std::tie(tx[i], ty[i]) = map_point(pose->x, pose->y);
    ts[i] = pose->s;
    tr[i] = pose->r;
    valid[i] = true;
  }
  const auto first_it = std::find(valid.begin(), valid.end(), true);
  if (first_it == valid.end()) return Json::array();
  const std::size_t first = static_cast<std::size_t>(first_it - valid.begin());

  const double sigma = std::max(0.0, std::min(1.0, opts.smooth)) * 0.2 * opts.fps;
  tx = _smooth_runs(tx, valid, sigma);
  ty = _smooth_runs(ty, valid, sigma);
  ts = _smooth_runs(ts, valid, sigma);
  tr = _smooth_runs(tr, valid, sigma);

  std::size_t last = first;
  for (std::size_t i = 0; i < n; ++i) {
    if (valid[i]) last = i;
    const std::size_t src = i < first ? first : last;
    tx[i] = tx[src];
    ty[i] = ty[src];
    ts[i] = ts[src];
    tr[i] = tr[src];
  }

  std::vector<double> s_rel(n), r_rel(n);
  for (std::size_t i = 0; i < n; ++i) {
    s_rel[i] = ts[i] / std::max(ts[first], 1e-6);
    r_rel[i] = tr[i] - tr[first];
  }
  double ox, oy;
  if (opts.offset_mode == "keep") {
    ox = base.x - tx[first];
    oy = base.y - ty[first];
  } else {
    ox = opts.offset.first;
    oy = opts.offset.second;
  }
  const bool transform = opts.apply_as == "transform";
  const bool mask = opts.apply_as == "mask";
  std::vector<double> x(n), y(n), scale(n), rotation(n), opacity(n), mask_w(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (transform) {
      const double rad = r_rel[i] * std::numbers::pi / 180.0;
      const double c = std::cos(rad), s = std::sin(rad);
      x[i] = tx[i] + s_rel[i] * (ox * c - oy * s);
      y[i] = ty[i] + s_rel[i] * (ox * s + oy * c);
      scale[i] = base.scale * s_rel[i];
      rotation[i] = base.rotation + r_rel[i];
    } else {
      x[i] = tx[i] + ox;
      y[i] = ty[i] + oy;
      scale[i] = base.scale;
      rotation[i] = base.rotation;
    }
    opacity[i] = opts.hide_when_lost && !valid[i] ? 0.0 : base.opacity;
    mask_w[i] = opts.mask_size * s_rel[i];
  }

  // A mask that grows or turns must keep following: the reduction measures what the mask keyframes carry.
  std::vector<std::vector<double>> channels = {x, y, mask ? mask_w : scale, mask ? r_rel : rotation, opacity};
  const std::vector<double> tolerances = {0.0016, 0.0016,
                                          mask ? 0.004 * std::max(opts.mask_size, 1e-6)
                                               : 0.004 * std::max(base.scale, 1e-6),
                                          0.25, 0.02};
  const std::vector<double>& t = opts.local_times_s;
  const std::vector<std::size_t> ids = reduce(t, channels, tolerances, valid, opts.max_keyframes);

  Json out = Json::array();
  for (std::size_t i : ids) {
    if (mask) {
      out.push_back(Json{{"t", rounded(t[i], 4)},
                         {"mask_x", rounded(x[i], 5)},
                         {"mask_y", rounded(y[i], 5)},
                         {"mask_w", rounded(mask_w[i], 5)},
                         {"mask_h", rounded(mask_w[i], 5)},
                         {"mask_rotation", rounded(r_rel[i], 3)}});
    } else {
      out.push_back(Json{{"t", rounded(t[i], 4)},
                         {"x", rounded(x[i], 5)},
                         {"y", rounded(y[i], 5)},
                         {"scale", rounded(scale[i], 5)},
                         {"rotation", rounded(rotation[i], 3)},
                         {"opacity", rounded(opacity[i], 3)},
                         {"ease", "linear"}});
    }
  }
  return out;
}

}  // namespace kovtan::trackcurve
