#include "compositing/keyframes.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "common/pycompat.h"

namespace kovtan::compositing {

const std::map<std::string, std::string> EASE_ALIASES = {
    {"linear", "linear"},           {"easein", "ease_in"}, {"easeout", "ease_out"},
    {"easeinout", "ease_in_out"},   {"bounce", "bounce"},  {"elastic", "elastic"},
};

namespace {

// The text form a non-text name is written out as.
std::string name_text(const Json& name) {
  if (name.is_string()) return name.get<std::string>();
  if (name.is_boolean()) return name.get<bool>() ? "True" : "False";
  if (name.is_number_integer()) return name.dump();
  if (name.is_number_float()) return pycompat::py_float_str(name.get<double>());
  return json::dumps(name);
}

}  // namespace

std::string normalize_ease(std::string_view name) {
  if (name.empty()) return "linear";
  std::string lowered = pycompat::lower(name);
  std::string key;
  for (char c : lowered) {
    if (c != '_' && c != '-' && c != ' ') key += c;
  }
  auto it = EASE_ALIASES.find(key);
  return it != EASE_ALIASES.end() ? it->second : lowered;
}

std::string normalize_ease(const Json& name) {
  if (pycompat::reads_as_false(name)) return "linear";
  return normalize_ease(std::string_view(name_text(name)));
}

namespace {

double bounce(double t) {
  const double n = 7.5625;
  if (t < 1 / 2.75) return n * t * t;
  if (t < 2 / 2.75) {
    double u = t - 1.5 / 2.75;
    return n * u * u + 0.75;
  }
  if (t < 2.5 / 2.75) {
    double u = t - 2.25 / 2.75;
    return n * u * u + 0.9375;
  }
  double u = t - 2.625 / 2.75;
  return n * u * u + 0.984375;
}

double eased(const std::string& curve, double t) {
  if (curve == "ease_in") return t * t;
  if (curve == "ease_out") return 1 - (1 - t) * (1 - t);
  if (curve == "ease_in_out") return t * t * (3 - 2 * t);
  if (curve == "bounce") return bounce(t);
  if (curve == "elastic") {
    if (t == 0 || t == 1) return t;
    return std::pow(2.0, -10 * t) * std::sin(((t - 0.075) * (2 * std::numbers::pi)) / 0.3) + 1;
  }
  return t;
}

}  // namespace

double _ease(std::string_view name, double t) { return eased(normalize_ease(name), t); }
double _ease(const Json& name, double t) { return eased(normalize_ease(name), t); }

double _lerp(double a, double b, double t) { return a + (b - a) * t; }

Json LayerTransform::to_json() const {
  return Json{{"x", x},           {"y", y},           {"scale", scale},
              {"rotation", rotation}, {"opacity", opacity}, {"mask_x", mask_x},
              {"mask_y", mask_y}, {"mask_w", mask_w}, {"mask_h", mask_h},
              {"mask_rotation", mask_rotation}, {"mask_feather_px", mask_feather_px}};
}

double keyframe_number(const Json& kf, const char* key, double fallback) {
  if (!kf.is_object()) throw std::invalid_argument("a keyframe must be an object");
  auto it = kf.find(key);
  if (it == kf.end()) return fallback;
  if (!it->is_number()) throw std::invalid_argument(std::string("keyframe '") + key + "' must be a number");
  return it->get<double>();
}

double keyframe_time(const Json& kf) {
  if (!kf.is_object()) throw std::invalid_argument("a keyframe must be an object");
  if (!kf.contains("t")) throw std::invalid_argument("keyframe has no 't'");
  return keyframe_number(kf, "t", 0.0);
}

Json sorted_keyframes(const Json& keyframes) {
  if (keyframes.is_null()) return Json::array();
  if (!keyframes.is_array()) throw std::invalid_argument("keyframes must be a list");
  std::vector<std::pair<double, const Json*>> keyed;
  keyed.reserve(keyframes.size());
  for (const auto& kf : keyframes) keyed.emplace_back(keyframe_time(kf), &kf);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (const auto& [t, kf] : keyed) out.push_back(*kf);
  return out;
}

LayerTransform _normalize_xf(const Json& kf) {
  LayerTransform xf;
  xf.x = keyframe_number(kf, "x", 0.0);
  xf.y = keyframe_number(kf, "y", 0.0);
  xf.scale = keyframe_number(kf, "scale", 1.0);
  xf.rotation = keyframe_number(kf, "rotation", 0.0);
  xf.opacity = keyframe_number(kf, "opacity", 1.0);
  xf.mask_x = keyframe_number(kf, "mask_x", xf.x);
  xf.mask_y = keyframe_number(kf, "mask_y", xf.y);
  xf.mask_w = keyframe_number(kf, "mask_w", xf.scale);
  xf.mask_h = keyframe_number(kf, "mask_h", xf.scale);
  xf.mask_rotation = keyframe_number(kf, "mask_rotation", xf.rotation);
  xf.mask_feather_px = keyframe_number(kf, "mask_feather_px", 0.0);
  return xf;
}

LayerTransform _interp_keyframes(const Json& keyframes, double t) {
  const Json kfs = sorted_keyframes(keyframes);
  if (kfs.empty()) return LayerTransform{};
  if (t <= keyframe_time(kfs.front())) return _normalize_xf(kfs.front());
  if (t >= keyframe_time(kfs.back())) return _normalize_xf(kfs.back());
  for (size_t i = 0; i + 1 < kfs.size(); ++i) {
    const Json& k0 = kfs[i];
    const Json& k1 = kfs[i + 1];
    const double t0 = keyframe_time(k0), t1 = keyframe_time(k1);
    if (!(t0 <= t && t <= t1)) continue;
    const double span = t1 - t0;
    const double frac = span > 0 ? (t - t0) / span : 0.0;
    const double e = _ease(k1.contains("ease") ? k1["ease"] : Json("linear"), frac);
    const LayerTransform a = _normalize_xf(k0), b = _normalize_xf(k1);
    LayerTransform r;
    r.x = _lerp(a.x, b.x, e);
    r.y = _lerp(a.y, b.y, e);
    r.scale = _lerp(a.scale, b.scale, e);
    r.rotation = _lerp(a.rotation, b.rotation, e);
    r.opacity = _lerp(a.opacity, b.opacity, e);
    r.mask_x = _lerp(a.mask_x, b.mask_x, e);
    r.mask_y = _lerp(a.mask_y, b.mask_y, e);
    r.mask_w = _lerp(a.mask_w, b.mask_w, e);
    r.mask_h = _lerp(a.mask_h, b.mask_h, e);
    r.mask_rotation = _lerp(a.mask_rotation, b.mask_rotation, e);
    r.mask_feather_px = _lerp(a.mask_feather_px, b.mask_feather_px, e);
    return r;
  }
  return _normalize_xf(kfs.back());
}

Json default_keyframes() {
  return Json::array({Json{{"t", 0}, {"x", 0}, {"y", 0}, {"scale", 1}, {"rotation", 0}, {"opacity", 1}}});
}

}  // namespace kovtan::compositing
