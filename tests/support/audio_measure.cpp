#include "support/audio_measure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <regex>
#include <stdexcept>

#include "common/process.h"

namespace kovtan::testing {
namespace {

constexpr double kMeasureTimeoutS = 120;

// ffmpeg's report on the file's audio through `filters`: the last number after `label` in its log.
double ffmpeg_report(const std::string& path, const std::string& filters, const std::string& label) {
  const auto r = process::run(
      {"ffmpeg", "-nostats", "-hide_banner", "-i", path, "-vn", "-af", filters, "-f", "null", "-"}, kMeasureTimeoutS);
  if (r.returncode != 0) throw std::runtime_error("cannot measure " + path + ": " + r.err);
  const std::regex number(label + R"(\s*(-?[0-9.]+|-inf))");
  double value = NAN;
  for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), number); it != std::sregex_iterator(); ++it) {
    value = (*it)[1] == "-inf" ? -INFINITY : std::stod((*it)[1]);
  }
  return value;
}

}  // namespace

std::vector<float> decoded_samples(const std::string& path) {
  const auto r = process::run({"ffmpeg", "-v", "error", "-i", path, "-vn", "-ac", "1", "-ar",
                               std::to_string(kMeasureRate), "-f", "f32le", "-"},
                              kMeasureTimeoutS);
  if (r.returncode != 0) throw std::runtime_error("cannot decode " + path + ": " + r.err);
  std::vector<float> out(r.out.size() / sizeof(float));
  std::memcpy(out.data(), r.out.data(), out.size() * sizeof(float));
  return out;
}

double onset_s(const std::vector<float>& samples, double threshold, double from_s) {
  for (auto i = static_cast<std::size_t>(from_s * kMeasureRate); i < samples.size(); ++i) {
    if (std::fabs(samples[i]) >= threshold) return static_cast<double>(i) / kMeasureRate;
  }
  return -1.0;
}

double window_rms_db(const std::vector<float>& samples, double from_s, double to_s) {
  double sum = 0.0;
  std::size_t n = 0;
  const auto end = static_cast<std::size_t>(to_s * kMeasureRate);
  for (auto i = static_cast<std::size_t>(from_s * kMeasureRate); i < samples.size() && i < end; ++i, ++n) {
    sum += static_cast<double>(samples[i]) * samples[i];
  }
  return n ? 10.0 * std::log10(sum / static_cast<double>(n) + 1e-30) : -400.0;
}

double tone_amplitude(const std::vector<float>& samples, int rate, double hz, double from_s, double to_s) {
  const auto a = static_cast<std::size_t>(from_s * rate);
  const auto b = std::min(samples.size(), static_cast<std::size_t>(to_s * rate));
  double re = 0, im = 0;
  for (std::size_t i = a; i < b; ++i) {
    const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    re += samples[i] * std::cos(phase);
    im += samples[i] * std::sin(phase);
  }
  return b > a ? 2 * std::hypot(re, im) / static_cast<double>(b - a) : 0.0;
}

double astats_db(const std::string& path, double from_s, double to_s, const std::string& what,
                 const std::string& pre_filters) {
  char trim[96];
  std::snprintf(trim, sizeof trim, "atrim=start=%.3f:end=%.3f,", from_s, to_s);
  const std::string chain = (pre_filters.empty() ? "" : pre_filters + ",") + trim + "astats";
  return ffmpeg_report(path, chain, what + " level dB:");
}

double integrated_lufs(const std::string& path) { return ffmpeg_report(path, "ebur128", "I:"); }

}  // namespace kovtan::testing
