#include "color/grade_presets.h"

#include "color/grade_numbers.h"
#include "common/pycompat.h"

namespace kovtan::color_grading {
namespace {

double round3(double v) { return pycompat::py_round(v, 3); }

}  // namespace

const LookPreset* find_preset(std::string_view name) {
  for (const LookPreset& preset : PRESETS) {
    if (preset.name == name) return &preset;
  }
  return nullptr;
}

Json temp_tint_to_gamma(double temp, double tint) {
  const double t = _clamp(temp, -1.0, 1.0);
  const double n = _clamp(tint, -1.0, 1.0);
  Json out = Json::object();
  out["gamma_r"] = round3(1 + t * 0.35);
  out["gamma_b"] = round3(1 - t * 0.35);
  out["gamma_g"] = round3(1 + n * 0.3);
  return out;
}

Json lift_gamma_gain_to_grade_point(double shadows, double mids, double highlights) {
  Json out = Json::object();
  out["brightness"] = round3(_clamp((shadows + highlights) / 2 * 0.2, -0.4, 0.4));
  out["contrast"] = round3(_clamp(1 + mids * 0.3, 0.4, 1.8));
  return out;
}

Json white_balance_to_grade_point(double temperature, double tint) {
  return temp_tint_to_gamma(_clamp(temperature, -100.0, 100.0) / 100.0, _clamp(tint, -100.0, 100.0) / 100.0);
}

std::optional<Json> cinematic_look_to_grade_point(std::string_view preset, double strength) {
  const GradeTarget* entry = nullptr;
  for (const GradeTarget& target : PRESET_TO_GRADE_POINT) {
    if (target.name == preset) entry = &target;
  }
  if (!entry) return std::nullopt;
  const double s = _clamp(strength, 0.0, 1.0);
  Json out = Json::object();
  out["contrast"] = round3(1 + (entry->contrast - 1) * s);
  out["brightness"] = round3(entry->brightness * s);
  out["saturation"] = round3(1 + (entry->saturation - 1) * s);
  out.update(temp_tint_to_gamma(entry->temp * s, entry->tint * s));
  return out;
}

Json color_filter_mode_to_grade_point(std::string_view mode, double saturation, double /*hue*/) {
  const std::string m = pycompat::lower(mode);
  Json out = Json::object();
  if (m == "grayscale" || m == "black and white" || m == "bw" || m == "blackandwhite") {
    out["saturation"] = 0.0;
  } else if (m == "sepia" || m == "vintage") {
    out["saturation"] = saturation == 1.0 ? 0.85 : round3(_clamp(saturation, 0.0, 2.0) * 0.85);
    out.update(temp_tint_to_gamma(0.35, 0.1));
  } else if (m == "vivid") {
    out["saturation"] = 2.0;
    out["contrast"] = 1.15;
  } else {
    out["saturation"] = round3(_clamp(saturation, 0.0, 2.0));
  }
  return out;
}

}  // namespace kovtan::color_grading
