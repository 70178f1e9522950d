#include "color/basic_tone.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "color/grade_numbers.h"
#include "common/pycompat.h"

namespace kovtan::color_grading {
namespace {

constexpr double kNoEffect = 1e-06;

double round4(double v) { return pycompat::py_round(v, 4); }

// 2 to the power `exposure`; from 1024 on the power is beyond the largest double, which pow would quietly
// turn into infinity.
double exposure_gain(double exposure) {
  if (exposure >= 1024.0) {
    throw std::range_error("exposure " + pycompat::py_float_str(exposure) +
                           " is out of range: 2 to that power exceeds the largest number");
  }
  return std::pow(2.0, exposure);
}

double apply_exposure(double x, double exposure) {
  double lin = _srgb_to_linear(x) * exposure_gain(exposure);
  if (lin > SHOULDER) {
    lin = SHOULDER + (1.0 - SHOULDER) * std::tanh((lin - SHOULDER) / (1.0 - SHOULDER));
  }
  return _linear_to_srgb(_clamp(lin, 0.0, 1.0));
}

}  // namespace

double _srgb_to_linear(double v) {
  if (v <= 0.04045) return v / 12.92;
  return std::pow((v + 0.055) / 1.055, 2.4);
}

double _linear_to_srgb(double v) {
  if (v <= 0.0031308) return 12.92 * v;
  return 1.055 * std::pow(v, 0.4166666666666667) - 0.055;
}

double tone_value(double x, const Json& params) {
  const double exposure = neutral_param(params, "exposure");
  const double blacks = neutral_param(params, "blacks");
  const double shadows = neutral_param(params, "shadows");
  const double highlights = neutral_param(params, "highlights");
  const double whites = neutral_param(params, "whites");

  double y = x;
  if (std::fabs(exposure) > kNoEffect) y = apply_exposure(x, exposure);
  // Products run left to right as written; nothing is limited until the end.
  y = y + blacks * 0.15 * std::pow(1.0 - y, 4.0);
  y = y + shadows * 0.2 * 6.75 * y * std::pow(1.0 - y, 2.0);
  y = y + highlights * 0.2 * 6.75 * y * y * (1.0 - y);
  y = y + whites * 0.15 * std::pow(y, 4.0);
  return _clamp(y, 0.0, 1.0);
}

std::optional<std::vector<TonePoint>> basic_tone_points(const Json& params) {
  bool neutral = true;
  for (const char* name : {"exposure", "highlights", "shadows", "whites", "blacks"}) {
    if (!(std::fabs(neutral_param(params, name)) < kNoEffect)) neutral = false;
  }
  if (neutral) return std::nullopt;
  std::vector<TonePoint> points;
  points.reserve(TONE_SAMPLES);
  double last = 0.0;
  for (int i = 0; i < TONE_SAMPLES; ++i) {
    const double x = static_cast<double>(i) / (TONE_SAMPLES - 1);
    const double level = round4(tone_value(x, params));
    const double y = level > last ? level : last;
    last = y;
    points.emplace_back(round4(x), y);
  }
  return points;
}

std::optional<std::string> build_color_basic_filter(const Json& params) {
  std::string text;
  if (const auto points = basic_tone_points(params)) {
    text = "curves=master='";
    for (std::size_t i = 0; i < points->size(); ++i) {
      if (i > 0) text += ' ';
      text += fixed((*points)[i].first, 4) + "/" + fixed((*points)[i].second, 4);
    }
    text += "'";
  }
  const double vibrance = _clamp(neutral_param(params, "vibrance"), -1.0, 1.0);
  if (std::fabs(vibrance) > 0.001) {
    if (!text.empty()) text += ",";
    text += "vibrance=intensity=" + fixed(vibrance, 3) + ":alternate=1";
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> build_color_finish_filter(const Json& params) {
  const double sharpen = _clamp(neutral_param(params, "sharpen"), 0.0, 1.0);
  const double vignette = _clamp(neutral_param(params, "vignette"), 0.0, 1.0);
  const double grain = _clamp(neutral_param(params, "grain"), 0.0, 1.0);
  std::vector<std::string> parts;
  // A 5x5 luma sharpening matrix reaching 1.5 at full strength; chroma untouched.
  if (sharpen > 0.001) parts.push_back("unsharp=5:5:" + fixed(sharpen * 1.5, 3) + ":5:5:0");
  // The lens angle in radians, 1.1 at full strength.
  if (vignette > 0.001) parts.push_back("vignette=angle=" + fixed(vignette * 1.1, 4));
  // Temporal noise on the first plane of planar 4:4:4, strength 1 to 28.
  if (grain > 0.001) {
    const long long strength = std::max(1LL, pycompat::py_round_int(grain * 28.0));
    parts.push_back("format=yuv444p,noise=c0s=" + std::to_string(strength) + ":c0f=t");
  }
  if (parts.empty()) return std::nullopt;
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : ",") + part;
  return text;
}

}  // namespace kovtan::color_grading
