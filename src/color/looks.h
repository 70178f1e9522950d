// The colour operations the built-in looks are made of and the eleven creative looks. Colours are encoded
// (display) values, nominally 0..1; a look may return values outside 0..1, which the table builder clamps.
// The arithmetic order is fixed so tables are bit-for-bit reproducible. Thread-safety: pure functions.
#pragma once

#include "color/lut_table.h"

namespace kovtan::color_lut {

// 0.0 below 0, 1.0 above 1, anything else (NaN included) unchanged.
double _clamp01(double v);
// Rec.709 luma: (0.2126·r + 0.7152·g) + 0.0722·b.
double _luma(double r, double g, double b);
// Saturation about the luma: k = 0 gives grey, 1 the colour unchanged, above 1 more saturated. No clamping.
Rgb _sat(double r, double g, double b, double k);
// A contrast curve through 0, the pivot and 1 (the input is clamped to 0..1 first). Positive strengths add
// contrast, negative ones flatten. Callers keep 0 < pivot < 1 and strength > -1.
double _scurve(double v, double strength, double pivot = 0.5);
// Maps 0 to lift and 1 to gain, linearly.
double _lift_gain(double v, double lift, double gain);
// Adds the shadow offsets weighted by (1 - luma)² and the highlight offsets weighted by luma², both times
// amount: black gets the whole shadow triple, white the whole highlight triple.
Rgb _split_tone(double r, double g, double b, const Rgb& shadow_rgb, const Rgb& highlight_rgb, double amount = 1.0);

Rgb _look_film_print(double r, double g, double b);
Rgb _look_kodachrome(double r, double g, double b);
Rgb _look_eterna(double r, double g, double b);
Rgb _look_bleach_bypass(double r, double g, double b);
Rgb _look_cross_process(double r, double g, double b);
Rgb _look_teal_orange(double r, double g, double b);
Rgb _look_golden(double r, double g, double b);
Rgb _look_matte(double r, double g, double b);
Rgb _look_seventies(double r, double g, double b);
Rgb _look_cool_night(double r, double g, double b);
Rgb _look_noir(double r, double g, double b);

}  // namespace kovtan::color_lut
