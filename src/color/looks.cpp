#include "color/looks.h"

#include <cmath>

namespace kovtan::color_lut {

namespace {

// Applies one curve to each channel alone.
template <typename Curve>
Rgb per_channel(const Rgb& c, Curve curve) {
  return {curve(c[0]), curve(c[1]), curve(c[2])};
}

Rgb sat(const Rgb& c, double k) { return _sat(c[0], c[1], c[2], k); }

Rgb split_tone(const Rgb& c, const Rgb& shadow, const Rgb& highlight) {
  return _split_tone(c[0], c[1], c[2], shadow, highlight, 1.0);
}

}  // namespace

double _clamp01(double v) {
  if (v < 0.0) return 0.0;
  if (v > 1.0) return 1.0;
  return v;
}

double _luma(double r, double g, double b) { return 0.2126 * r + 0.7152 * g + 0.0722 * b; }

Rgb _sat(double r, double g, double b, double k) {
  const double y = _luma(r, g, b);
  return {y + (r - y) * k, y + (g - y) * k, y + (b - y) * k};
}

double _scurve(double v, double strength, double pivot) {
  v = _clamp01(v);
  if (strength == 0) return v;
  if (v < pivot) {
    const double t = v / pivot;
    return pivot * std::pow(t, 1 + strength);
  }
  const double t = (1 - v) / (1 - pivot);
  return 1 - (1 - pivot) * std::pow(t, 1 + strength);
}

double _lift_gain(double v, double lift, double gain) { return lift + v * (gain - lift); }

Rgb _split_tone(double r, double g, double b, const Rgb& shadow_rgb, const Rgb& highlight_rgb, double amount) {
  const double y = _luma(r, g, b);
  const double ws = std::pow(1 - y, 2) * amount;
  const double wh = std::pow(y, 2) * amount;
  const Rgb c = {r, g, b};
  Rgb out;
  for (int i = 0; i < 3; ++i) out[i] = c[i] + shadow_rgb[i] * ws + highlight_rgb[i] * wh;
  return out;
}

Rgb _look_film_print(double r, double g, double b) {
  Rgb c = per_channel({r, g, b}, [](double v) { return _scurve(v, 0.55, 0.42); });
  c = split_tone(c, {-0.02, 0.015, 0.035}, {0.035, 0.012, -0.03});
  c = sat(c, 0.92);
  return per_channel(c, [](double v) { return _lift_gain(v, 0.035, 0.96); });
}

Rgb _look_kodachrome(double r, double g, double b) {
  Rgb c = per_channel({r, g, b}, [](double v) { return _scurve(v, 0.45); });
  c = sat(c, 1.28);
  return {c[0] * 1.02 + 0.01, c[1] * 0.99, c[2] * 0.95};
}

Rgb _look_eterna(double r, double g, double b) {
  Rgb c = per_channel({r, g, b}, [](double v) { return _scurve(v, -0.12); });
  c = sat(c, 0.72);
  c = split_tone(c, {-0.015, 0.02, 0.02}, {0.01, 0.005, -0.01});
  return per_channel(c, [](double v) { return _lift_gain(v, 0.03, 0.97); });
}

Rgb _look_bleach_bypass(double r, double g, double b) {
  const double yc = _scurve(_luma(r, g, b), 0.9);
  const Rgb c = _sat(r, g, b, 0.45);
  return per_channel(c, [yc](double v) { return v * 0.55 + yc * 0.45; });
}

Rgb _look_cross_process(double r, double g, double b) {
  return {_scurve(r, 0.6), _scurve(g, 0.35, 0.45), _lift_gain(_scurve(b, -0.3), 0.12, 0.85)};
}

Rgb _look_teal_orange(double r, double g, double b) {
  const double y = _luma(r, g, b);
  Rgb c = _split_tone(r, g, b, {-0.06, 0.03, 0.07}, {0.07, 0.02, -0.06}, 1.0);
  c = per_channel(c, [](double v) { return _scurve(v, 0.3); });
  // Only colours above deep shadow get the extra saturation, so noise in the blacks stays quiet.
  const double k = y > 0.2 ? 1.12 : 1.0;
  return sat(c, k);
}

Rgb _look_golden(double r, double g, double b) {
  Rgb c = _split_tone(r, g, b, {0.02, 0.0, -0.035}, {0.06, 0.03, -0.05}, 1.0);
  c = sat(c, 1.1);
  return per_channel(c, [](double v) { return _scurve(v, 0.18); });
}

Rgb _look_matte(double r, double g, double b) {
  const Rgb c = _sat(r, g, b, 0.85);
  return per_channel(c, [](double v) { return _lift_gain(_scurve(v, 0.15), 0.09, 0.92); });
}

Rgb _look_seventies(double r, double g, double b) {
  Rgb c = _sat(r, g, b, 0.8);
  c = split_tone(c, {-0.01, 0.035, 0.0}, {0.05, 0.035, -0.05});
  return per_channel(c, [](double v) { return _lift_gain(v, 0.06, 0.94); });
}

Rgb _look_cool_night(double r, double g, double b) {
  Rgb c = _split_tone(r, g, b, {-0.03, 0.01, 0.06}, {-0.02, 0.01, 0.04}, 1.0);
  c = sat(c, 0.82);
  return per_channel(c, [](double v) { return _scurve(v, 0.35, 0.4); });
}

Rgb _look_noir(double r, double g, double b) {
  // A red filter over black-and-white stock: red counts most, blue hardly at all.
  double y = 0.55 * r + 0.38 * g + 0.07 * b;
  y = _scurve(y, 0.75, 0.45);
  return {y, y, y};
}

}  // namespace kovtan::color_lut
