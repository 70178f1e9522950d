// The ten cinematic looks, as whole-file filter settings (PRESETS, applied by apply_cinematic_look) and as
// targets of a clip's animated colour grade (PRESET_TO_GRADE_POINT, a table of its own), and the converters
// that turn the editor's grade controls into the parameter part of a grade point. Converters return a fresh
// ordered record of real numbers, rounded to three decimals half-even on the exact double, and never set
// t_s, gamma or gamma_weight; out-of-range inputs are clamped with _clamp (NaN gives the upper bound).
// Thread-safety: the tables are constant; all functions are pure; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace kovtan::color_grading {

// One whole-file look. shadows/mids/highlights move the three curve points (1.0 moves a point by 0.25);
// temperature and tint are on a -100..100 scale; hue_shadow_cyan is stored only.
struct LookPreset {
  std::string_view name;
  double shadows;
  double mids;
  double highlights;
  int temperature;
  int tint;
  double saturation;
  bool hue_shadow_cyan;
  double vignette;
  double grain;
  std::optional<double> contrast;    // absent: 1.0
  std::optional<double> brightness;  // absent: 0.0
};

inline constexpr std::size_t kPresetCount = 10;

// The looks in their fixed order (the order of PRESET_NAMES and of the unknown-preset message).
inline constexpr std::array<LookPreset, kPresetCount> PRESETS = {{
    // name, shadows, mids, highlights, temperature, tint, saturation, hue_shadow_cyan, vignette, grain,
    // contrast, brightness
    {"teal_orange", -0.15, 0.05, 0.1, 15, -5, 1.25, true, 0.25, 0.05, std::nullopt, std::nullopt},
    {"moody_film", -0.3, -0.05, -0.1, -10, 5, 0.75, false, 0.45, 0.15, std::nullopt, std::nullopt},
    {"warm_vlog", 0.05, 0.1, 0.15, 25, 0, 1.15, false, 0.1, 0.0, std::nullopt, std::nullopt},
    {"clean_corporate", 0.0, 0.05, 0.05, 0, 0, 1.0, false, 0.0, 0.0, std::nullopt, std::nullopt},
    {"vibrant_punchy", 0.16, 0.12, -0.06, 0, 0, 1.55, false, 0.15, 0.0, 1.2, 0.02},
    {"cold_blue", -0.1, -0.05, 0.05, -30, 8, 0.85, true, 0.3, 0.08, 1.18, -0.02},
    {"noir", -0.35, -0.02, -0.05, -5, 0, 0.35, false, 0.5, 0.2, 1.35, -0.05},
    {"golden_hour", 0.05, 0.15, 0.2, 40, -5, 1.25, false, 0.15, 0.0, 1.05, 0.04},
    {"pastel_dream", 0.2, 0.08, 0.1, 8, -3, 0.9, false, 0.0, 0.0, 0.88, 0.06},
    {"high_fashion", -0.05, 0.0, 0.02, -5, 0, 1.4, false, 0.2, 0.0, 1.3, 0.0},
}};

// The look named exactly `name` (case-sensitive), or nullptr.
const LookPreset* find_preset(std::string_view name);
// The names of PRESETS in table order.
inline const std::vector<std::string> PRESET_NAMES = [] {
  std::vector<std::string> names;
  for (const LookPreset& preset : PRESETS) names.emplace_back(preset.name);
  return names;
}();

// One look as grade-point targets: eq contrast, brightness and saturation, and temp/tint on a -1..1 scale.
struct GradeTarget {
  std::string_view name;
  double contrast;
  double brightness;
  double saturation;
  double temp;
  double tint;
};

// The same ten names with their grade-point targets (not derived from PRESETS).
inline constexpr std::array<GradeTarget, kPresetCount> PRESET_TO_GRADE_POINT = {{
    {"teal_orange", 1.15, 0.02, 1.2, 0.2, -0.08},
    {"moody_film", 1.25, -0.08, 0.78, -0.12, 0.05},
    {"warm_vlog", 1.08, 0.06, 1.15, 0.3, 0.0},
    {"clean_corporate", 1.03, 0.03, 1.02, 0.0, 0.0},
    {"vibrant_punchy", 1.2, 0.02, 1.55, 0.0, 0.0},
    {"cold_blue", 1.18, -0.02, 0.85, -0.3, 0.08},
    {"noir", 1.35, -0.05, 0.35, -0.05, 0.0},
    {"golden_hour", 1.05, 0.04, 1.25, 0.4, -0.05},
    {"pastel_dream", 0.88, 0.06, 0.9, 0.08, -0.03},
    {"high_fashion", 1.3, 0.0, 1.4, -0.05, 0.0},
}};

// {gamma_r: 1 + t·0.35, gamma_b: 1 − t·0.35, gamma_g: 1 + n·0.3}, t and n being temp and tint clamped to -1..1.
Json temp_tint_to_gamma(double temp = 0.0, double tint = 0.0);

// {brightness: clamp((shadows + highlights) / 2 · 0.2, -0.4, 0.4), contrast: clamp(1 + mids · 0.3, 0.4, 1.8)}.
Json lift_gamma_gain_to_grade_point(double shadows = 0.0, double mids = 0.0, double highlights = 0.0);

// temp_tint_to_gamma of temperature and tint (each clamped to -100..100) divided by 100.
Json white_balance_to_grade_point(double temperature = 0.0, double tint = 0.0);

// {contrast, brightness, saturation, gamma_r, gamma_b, gamma_g} of the look at `strength` (clamped to 0..1;
// 0 gives the neutral values). nullopt for a name the table lacks.
std::optional<Json> cinematic_look_to_grade_point(std::string_view preset, double strength = 1.0);

// By mode, lower-cased and not trimmed: grayscale/"black and white"/bw/blackandwhite give {saturation 0};
// sepia/vintage a warm desaturated point; vivid {saturation 2.0, contrast 1.15}; anything else {saturation:
// the argument clamped to 0..2}. `hue` is accepted and has no effect.
Json color_filter_mode_to_grade_point(std::string_view mode = "custom", double saturation = 1.0, double hue = 0.0);

}  // namespace kovtan::color_grading
