// Camera log footage to display Rec.709: each channel is decoded to scene-linear light with the camera's
// published curve, mixed from the camera gamut to Rec.709 primaries, compressed by a filmic tone curve and
// encoded with a 1/2.4 power. Every output lies in 0..1. Thread-safety: pure functions over constants.
#pragma once

#include <array>

#include "color/lut_table.h"

namespace kovtan::color_lut {

// Row i gives output channel i (red, green, blue) from linear (red, green, blue). Each row sums to 1 within
// 0.000002, so neutral greys stay neutral.
using GamutMatrix = std::array<Rgb, 3>;

inline constexpr GamutMatrix SGAMUT3CINE_TO_709 = {{{1.6269474, -0.5401385, -0.0868089},
                                                    {-0.1785155, 1.4179409, -0.2394254},
                                                    {-0.0444233, -0.1959375, 1.2403608}}};
inline constexpr GamutMatrix AWG3_TO_709 = {{{1.617523, -0.537287, -0.080237},
                                             {-0.070573, 1.334613, -0.26404},
                                             {-0.021102, -0.226954, 1.248056}}};
inline constexpr GamutMatrix VGAMUT_TO_709 = {{{1.806576, -0.695697, -0.110879},
                                               {-0.17009, 1.305955, -0.135865},
                                               {-0.025206, -0.154468, 1.179674}}};

// Normalised code value (nominally 0..1) to scene-linear light, 0.18 being mid grey.
double _slog3_decode(double x);  // Sony S-Log3
double _logc3_decode(double x);  // ARRI LogC3 at EI 800
double _vlog_decode(double x);   // Panasonic V-Log

// The rational fit of the ACES filmic curve after a 0.8 exposure cut; negative input and NaN give 0.
double _filmic(double x);

using LogDecoder = double (*)(double);

// A converter bound to one decoder and one gamut matrix for its whole life.
class LogTo709 {
 public:
  constexpr LogTo709(LogDecoder decode, const GamutMatrix& matrix) : decode_(decode), matrix_(&matrix) {}
  Rgb operator()(double r, double g, double b) const;

 private:
  LogDecoder decode_;
  const GamutMatrix* matrix_;
};

constexpr LogTo709 _log_to_709(LogDecoder decode, const GamutMatrix& matrix) { return LogTo709(decode, matrix); }

}  // namespace kovtan::color_lut
