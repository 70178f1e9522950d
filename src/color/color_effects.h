// Filter texts of four colour effects (colour wheels, an HSL secondary, a chroma key, RGB curves) and the
// order in which a clip's colour effects apply. Every number is bounded with _clamp before it is written, so
// no text holds a value outside its bound or a non-finite number; the chroma-key colour is escaped so that it
// stays one option value whatever it holds. Bad argument types and shapes throw std::invalid_argument and
// return no partial text. Thread-safety: pure functions over constant tables; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace kovtan::color_grading {

// The colour effect kinds in the order a clip applies them.
inline constexpr std::array<std::string_view, 9> COLOR_EFFECT_ORDER = {
    "chroma_key", "color_match", "color_basic", "color_wheels", "rgb_curves",
    "hsl_secondary", "lut", "color_finish", "grade_curve"};

// "colorbalance=rs=…:gs=…:bs=…:rm=…:gm=…:bm=…:rh=…:gh=…:bh=…": the red, green and blue offsets of shadows,
// midtones and highlights, each clamped to -1..1, three decimals, all nine always written. Each triple must
// hold exactly three numbers.
std::string build_color_wheels_filter(const std::vector<double>& shadows_rgb = {0.0, 0.0, 0.0},
                                      const std::vector<double>& midtones_rgb = {0.0, 0.0, 0.0},
                                      const std::vector<double>& highlights_rgb = {0.0, 0.0, 0.0});

// Arguments of the HSL secondary, with their defaults (degrees for the hue values). sat_range takes no part
// in the text.
struct HslSecondary {
  double hue_center = 0.0;
  double hue_width = 30.0;
  double sat_adjust = 0.0;
  double lum_adjust = 0.0;
  double sat_range = 50.0;
  double hue_shift = 0.0;
};

// "huesaturation=colors=<r|y|g|c|b|m>:saturation=…:intensity=…:strength=…[:hue=…]": the colour bucket nearest
// to hue_center on the circle (earlier bucket on a tie), saturation and intensity clamped to -1..1, the hue
// shift (clamped to -180..180, two decimals) only when its magnitude exceeds 0.05.
std::string build_hsl_secondary_filter(const HslSecondary& args);
std::string build_hsl_secondary_filter(double hue_center);

// 2.5 × max(1, clamp(hue_width, 0, 180) / 60): 2.5 up to 60 degrees, 7.5 from 180 on.
double hsl_strength_for_width(double hue_width);

// "chromakey=<color>:<similarity>:<blend>", similarity clamped to 0.01..1 and blend to 0..1, three decimals.
// The colour is not validated; it is escaped for both levels of ffmpeg's parsing (a colour in ffmpeg's own
// syntax is written as it is), so ffmpeg reads it as exactly one colour value.
std::string build_chroma_key_filter(std::string_view color = "0x00FF00", double similarity = 0.2,
                                    double blend = 0.05);

// Per-channel point lists: each a JSON list of records with numbers "x" and "y", or null when absent.
struct RgbCurves {
  Json master = nullptr;
  Json red = nullptr;
  Json green = nullptr;
  Json blue = nullptr;
};

// "curves=master='x/y x/y …':red='…':…" over the channels that have points (master, red, green, blue order);
// points whose x or y is not finite are dropped, the rest clamped to 0..1 and stably sorted by x, written
// with four decimals, and of points whose written x are equal only the one given last is kept, so ffmpeg
// always accepts the text. nullopt when no channel has a finite point. Throws std::invalid_argument for a channel that is neither null nor a list, or a point that
// is not a record with numeric "x" and "y".
std::optional<std::string> build_rgb_curves_filter(const RgbCurves& curves);

// A new list: the entries that are not colour effects in their order, then the colour effects (records whose
// "kind" is one of COLOR_EFFECT_ORDER) stably sorted by that order. Entries are copied unchanged. Throws
// std::invalid_argument when `effects` is not a list.
Json order_color_effects(const Json& effects);

}  // namespace kovtan::color_grading
