// The "color_basic" effect (a tone curve sampled from a small tone model, plus vibrance) and the
// "color_finish" effect (sharpening, vignette, film grain) as ffmpeg filter text, with the sRGB transfer
// functions and the tone model they use. Parameters come as a JSON map read with the neutral rule of
// neutral_param (grade_numbers.h): absent, null, false and zero are 0.0, every parameter's neutral value.
// Both builders return nullopt, never an empty text, when nothing applies. A parameter that is not a number
// (text, a list, a record) or a map that is not an object throws std::invalid_argument; an exposure of 1024
// or more throws std::range_error (2 to that power is beyond the largest double).
// Thread-safety: pure functions over constant tables; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace kovtan::color_grading {

struct ParamRange {
  std::string_view name;
  double min;
  double max;
};

// The "color_basic" parameters and their ranges, all neutral at 0.0. The builder limits only vibrance; the
// five tone parameters are used as they come.
inline constexpr std::array<ParamRange, 6> BASIC_PARAMS = {{{"exposure", -3.0, 3.0},
                                                             {"highlights", -1.0, 1.0},
                                                             {"shadows", -1.0, 1.0},
                                                             {"whites", -1.0, 1.0},
                                                             {"blacks", -1.0, 1.0},
                                                             {"vibrance", -1.0, 1.0}}};

// The "color_finish" parameters, each 0..1, neutral at 0.0, limited to that range by the builder.
inline constexpr std::array<ParamRange, 3> FINISH_PARAMS = {
    {{"vignette", 0.0, 1.0}, {"grain", 0.0, 1.0}, {"sharpen", 0.0, 1.0}}};

// Points of the sampled tone curve.
inline constexpr int TONE_SAMPLES = 17;
// Linear-light level above which exposed highlights roll off towards 1.0.
inline constexpr double SHOULDER = 0.8;

// The piecewise sRGB curve: encoded level to linear light and back.
double _srgb_to_linear(double v);
double _linear_to_srgb(double v);

// The tone model: an encoded input level (0..1) to an output level in 0..1 through exposure (with the
// shoulder, only when |exposure| > 1e-06), blacks, shadows, highlights and whites, in that order.
double tone_value(double x, const Json& params);

using TonePoint = std::pair<double, double>;

// TONE_SAMPLES points x = i / 16 with y = tone_value rounded to 4 decimals (half-even on the exact value)
// and held at the highest level reached so far, so the curve never falls. nullopt when all five tone
// parameters have magnitudes below 1e-06.
std::optional<std::vector<TonePoint>> basic_tone_points(const Json& params);

// "curves=master='0.0000/… …'" and/or "vibrance=intensity=…:alternate=1", joined with ",".
std::optional<std::string> build_color_basic_filter(const Json& params);

// "unsharp=5:5:…:5:5:0", "vignette=angle=…" and "format=yuv444p,noise=c0s=…:c0f=t", those whose parameter
// (limited to 0..1) exceeds 0.001, joined with ",".
std::optional<std::string> build_color_finish_filter(const Json& params);

}  // namespace kovtan::color_grading
