#include "color/camera_log.h"

#include <cmath>

#include "color/looks.h"

namespace kovtan::color_lut {

namespace {

// ARRI's LogC3 parameters at EI 800.
constexpr double kLogcCut = 0.010591;
constexpr double kLogcA = 5.555556;
constexpr double kLogcB = 0.052272;
constexpr double kLogcC = 0.24719;
constexpr double kLogcD = 0.385537;
constexpr double kLogcE = 5.367655;
constexpr double kLogcF = 0.092809;

// Display gamma 2.4, encoded as a pure power with no linear toe.
constexpr double kInverseGamma = 0.4166666666666667;

}  // namespace

double _slog3_decode(double x) {
  // The break sits at code 171.2102946929 of 1023, where both branches give 0.01125.
  if (x >= 0.16736099187966763) return std::pow(10.0, (x * 1023.0 - 420.0) / 261.5) * 0.19 - 0.01;
  return (x * 1023.0 - 95.0) * 0.01125 / 76.21029469289999;
}

double _logc3_decode(double x) {
  if (x > kLogcE * kLogcCut + kLogcF) return (std::pow(10.0, (x - kLogcD) / kLogcC) - kLogcB) / kLogcA;
  return (x - kLogcF) / kLogcE;
}

double _vlog_decode(double x) {
  if (x < 0.181) return (x - 0.125) / 5.6;
  return std::pow(10.0, (x - 0.598206) / 0.241514) - 0.00873;
}

double _filmic(double x) {
  x = (x > 0.0 ? x : 0.0) * 0.8;
  return _clamp01((x * (2.51 * x + 0.03)) / (x * (2.43 * x + 0.59) + 0.14));
}

Rgb LogTo709::operator()(double r, double g, double b) const {
  const Rgb lin = {decode_(r), decode_(g), decode_(b)};
  Rgb out;
  for (int i = 0; i < 3; ++i) {
    const Rgb& row = (*matrix_)[i];
    const double v = row[0] * lin[0] + row[1] * lin[1] + row[2] * lin[2];
    out[i] = std::pow(_filmic(v), kInverseGamma);
  }
  return out;
}

}  // namespace kovtan::color_lut
