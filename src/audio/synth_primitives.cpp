#include "audio/synth_primitives.h"

#include <algorithm>
#include <limits>
#include <cmath>
#include <mutex>
#include <numbers>
#include <random>
#include <stdexcept>

#include "audio/audio_dsp.h"
#include "common/pycompat.h"

namespace kovtan::audio_synth {
namespace {

// The process's one noise generator.
class NoiseSource {
 public:
  NoiseSource() {
    std::random_device entropy;
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy()};
    engine_.seed(seed);
  }
  // n uniform doubles in [0, 1) with 53 random bits each.
  std::vector<double> draw(std::size_t n) {
    std::vector<double> out(n);
    std::lock_guard<std::mutex> lock(mu_);
    for (double& v : out) {
      const double a = static_cast<double>(engine_() >> 5);
      const double b = static_cast<double>(engine_() >> 6);
      v = (a * 67108864.0 + b) / 9007199254740992.0;
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::mt19937 engine_;
};

NoiseSource& noise_source() {
  static NoiseSource source;
  return source;
}

double clamp_normalised(double hz) {
  constexpr double nyq = SAMPLE_RATE / 2.0;
  return std::max(0.0001, std::min(0.999, hz / nyq));
}

}  // namespace

std::size_t _sample_count(double duration) {
  const double x = duration * SAMPLE_RATE;
  // Far beyond any sound the synthesiser makes, and beyond what a size can hold exactly.
  if (!std::isfinite(x) || x >= 9.0e15) {
    throw std::invalid_argument("a duration of " + pycompat::py_float_str(duration) + " seconds has no sample count");
  }
  // Below one sample, zero and negative durations all give one sample; above, the count is truncated.
  return x < 2.0 ? 1 : static_cast<std::size_t>(x);
}

namespace {
thread_local std::size_t sound_limit = std::numeric_limits<std::size_t>::max();
}  // namespace

SoundLimit::SoundLimit(std::size_t max_samples) : previous_(sound_limit) { sound_limit = max_samples; }
SoundLimit::~SoundLimit() { sound_limit = previous_; }
std::size_t _sound_limit() { return sound_limit; }

Curve _t(double duration) {
  const std::size_t n = _sample_count(duration);
  Curve t(std::min(n, sound_limit));
  if (duration <= 0) return t;
  const double step = duration / static_cast<double>(n);
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<double>(i) * step;
  return t;
}

Curve _exp_ramp(double start, double end, double duration) {
  const double s = std::max(start, 1e-06);
  const double e = std::max(end, 1e-06);
  Curve v = _t(duration);
  const double ratio = e / s;
  const double span = std::max(duration, 1e-09);
  for (double& x : v) x = s * std::pow(ratio, x / span);
  return v;
}

Curve _lin_ramp(double start, double end, double duration) {
  Curve v = _t(duration);
  const double span = std::max(duration, 1e-09);
  for (double& x : v) x = start + (end - start) * (x / span);
  return v;
}

Signal _white_noise(double duration) {
  const std::vector<double> draws = noise_source().draw(std::min(_sample_count(duration), sound_limit));
  Signal out(draws.size());
  for (std::size_t i = 0; i < draws.size(); ++i) out[i] = static_cast<float>(draws[i]) * 2.0f - 1.0f;
  return out;
}

Signal _butter_filter(const Signal& signal, const CutoffHz& cutoff, const std::string& btype, int order) {
  audio_dsp::Cutoff normal;
  if (const double* one = std::get_if<double>(&cutoff)) {
    normal = clamp_normalised(*one);
  } else {
    std::vector<double> values;
    for (double hz : std::get<std::vector<double>>(cutoff)) values.push_back(clamp_normalised(hz));
    // A band is the same band whichever edge is named first; the design wants the lower one first.
    if (values.size() >= 2 && values[1] < values[0]) std::swap(values[0], values[1]);
    normal = std::move(values);
  }
  const std::vector<double> y = audio_dsp::butter_filter(signal, normal, btype, order);
  return Signal(y.begin(), y.end());
}

Signal _highpass(const Signal& signal, double freq) { return _butter_filter(signal, freq, "highpass"); }
Signal _lowpass(const Signal& signal, double freq) { return _butter_filter(signal, freq, "lowpass"); }
Signal _bandpass(const Signal& signal, double low, double high) {
  return _butter_filter(signal, std::vector<double>{low, high}, "bandpass");
}

Signal _sine(const Curve& freq_curve, double /*duration*/) {
  constexpr double dt = 1.0 / SAMPLE_RATE;
  Signal out(freq_curve.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < freq_curve.size(); ++i) {
    sum += freq_curve[i];
    out[i] = static_cast<float>(std::sin(sum * dt * 2.0 * std::numbers::pi));
  }
  return out;
}

namespace {

// One value per sample of _t(duration) from the cycle count t × freq, as float32.
template <class Shape>
Signal periodic(double freq, double duration, Shape shape) {
  const Curve t = _t(duration);
  Signal out(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) out[i] = static_cast<float>(shape(t[i] * freq));
  return out;
}

}  // namespace

Signal _sawtooth(double freq, double duration) {
  return periodic(freq, duration, [](double x) { return 2.0 * (x - std::floor(0.5 + x)); });
}

Signal _triangle(double freq, double duration) {
  return periodic(freq, duration, [](double x) { return 2.0 * std::abs(2.0 * (x - std::floor(x + 0.5))) - 1.0; });
}

Signal _apply_gain_envelope(const Signal& signal, const Curve& envelope) {
  const std::size_t n = std::min(signal.size(), envelope.size());
  Signal out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(static_cast<double>(signal[i]) * envelope[i]);
  return out;
}

Curve _joined(Curve first, const Curve& second) {
  first.insert(first.end(), second.begin(), second.end());
  if (first.size() > sound_limit) first.resize(sound_limit);
  return first;
}

}  // namespace kovtan::audio_synth
