// The building blocks of the synthesiser: mono sample buffers at SAMPLE_RATE. Time bases and ramps are
// float64; every signal is float32 (computed in double precision where its inputs are double, converted as
// the last step). A duration d has max(1, trunc(d × 44100)) samples: truncated, never rounded, so 0.35 s
// gives 15434. A duration that is NaN or infinite is std::invalid_argument. Every function returns a new
// buffer and leaves its inputs alone.
// Thread-safety: pure functions, except _white_noise, which draws from one process-wide Mersenne Twister
// (seeded once from the operating system's entropy, never reseeded) under a lock; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace kovtan::audio_synth {

inline constexpr int SAMPLE_RATE = 44100;

using Signal = std::vector<float>;
using Curve = std::vector<double>;

// max(1, trunc(duration × 44100)).
std::size_t _sample_count(double duration);

// While one is alive on a thread, every time base, noise buffer and joined curve made on that thread holds
// at most `max_samples` values: each value is the one the whole-length sound has there (steps are still
// duration / n), and nothing past the limit is computed. The filters are causal, so a sound built from
// these is the first `max_samples` of the whole one. Limits nest; the innermost holds. A cue mix sets one
// so that no cue makes more than the mix can hold.
class SoundLimit {
 public:
  explicit SoundLimit(std::size_t max_samples);
  ~SoundLimit();
  SoundLimit(const SoundLimit&) = delete;
  SoundLimit& operator=(const SoundLimit&) = delete;

 private:
  std::size_t previous_;
};
// The calling thread's limit; SIZE_MAX when none is set.
std::size_t _sound_limit();

// n(duration) times from 0 in steps of duration / n, the end point excluded; {0.0} for duration <= 0. (Like
// every buffer below, cut to the thread's SoundLimit.)
Curve _t(double duration);
// start' × (end' / start') ^ (t / max(duration, 1e-9)), start' and end' raised to at least 1e-6.
Curve _exp_ramp(double start, double end, double duration);
// start + (end - start) × t / max(duration, 1e-9).
Curve _lin_ramp(double start, double end, double duration);
// n(duration) uniform values in [-1, 1].
Signal _white_noise(double duration);

// One cutoff in Hz, or a sequence of them, each clamped to [0.0001, 0.999] of Nyquist (upper bound first);
// band edges given high before low are swapped.
using CutoffHz = std::variant<double, std::vector<double>>;
// butter_filter of the signal at the clamped cutoff, as float32.
Signal _butter_filter(const Signal& signal, const CutoffHz& cutoff, const std::string& btype, int order = 2);
Signal _highpass(const Signal& signal, double freq);
Signal _lowpass(const Signal& signal, double freq);
Signal _bandpass(const Signal& signal, double low, double high);

// sin of 2π × the running sum of the curve / 44100 (sample 0 included); as long as the curve. `duration`
// is accepted and not used.
Signal _sine(const Curve& freq_curve, double duration);
// 2 × (x - floor(0.5 + x)) with x = t × freq.
Signal _sawtooth(double freq, double duration);
// 2 × |2 × (x - floor(x + 0.5))| - 1 with x = t × freq.
Signal _triangle(double freq, double duration);
// The element-wise product over the shorter of the two lengths.
Signal _apply_gain_envelope(const Signal& signal, const Curve& envelope);

// A rise then a fall, joined end to end.
Curve _joined(Curve first, const Curve& second);

}  // namespace kovtan::audio_synth
