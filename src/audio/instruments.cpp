#include "audio/instruments.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "common/pycompat.h"

namespace kovtan::audio_synth {
namespace {

// Without a sound limit, MAX_SOUND_S bounds the buffer; under one, any finite length can be made, since
// only its first samples are.
void check_duration(const char* instrument, double duration) {
  const bool limited = _sound_limit() != std::numeric_limits<std::size_t>::max();
  if (limited ? !(duration < std::numeric_limits<double>::infinity()) : !(duration <= MAX_SOUND_S)) {
    throw std::invalid_argument(std::string(instrument) + ": a duration of " + pycompat::py_float_str(duration) +
                                " seconds is not a sound length (at most " +
                                pycompat::py_float_str(MAX_SOUND_S) + " seconds)");
  }
}

// Two layers added from sample 0 into a buffer as long as the longer one.
Signal mixed(const Signal& first, const Signal& second) {
  Signal mix(std::max(first.size(), second.size()), 0.0f);
  for (std::size_t i = 0; i < first.size(); ++i) mix[i] += first[i];
  for (std::size_t i = 0; i < second.size(); ++i) mix[i] += second[i];
  return mix;
}

// sin(2π × freq × t) over _t(duration), in double precision.
Signal steady_sine(double freq, double duration) {
  const Curve t = _t(duration);
  Signal out(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) out[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * t[i]));
  return out;
}

constexpr std::array<double, 5> kChimePartials = {1, 2.01, 3.03, 4.2, 6.02};

}  // namespace

void _bound_peak(Signal& buffer, float limit) {
  float peak = 0.0f;
  for (float v : buffer) peak = std::max(peak, std::abs(v));
  if (peak > limit) {
    const float factor = limit / peak;
    for (float& v : buffer) v *= factor;
  }
}

Signal synth_kick(const KickParams& p) {
  check_duration("kick", p.duration);
  const Signal tone = _apply_gain_envelope(_sine(_exp_ramp(p.freq_start, p.freq_end, p.duration), p.duration),
                                           _exp_ramp(0.9 * p.vol, 0.001, p.duration));
  const Signal click = _apply_gain_envelope(_highpass(_white_noise(0.02), 900), _exp_ramp(0.25 * p.vol, 0.001, 0.02));
  Signal mix = mixed(tone, click);
  _bound_peak(mix);
  return mix;
}

Signal synth_hat(const HatParams& p) {
  check_duration("hat", p.duration);
  const double d = p.open ? 0.14 : p.duration;
  return _apply_gain_envelope(_highpass(_white_noise(d), 7000), _exp_ramp(0.18 * p.vol, 0.001, d));
}

Signal synth_snare(const SnareParams& p) {
  check_duration("snare", p.duration);
  const Signal noise =
      _apply_gain_envelope(_bandpass(_white_noise(0.18), 1200, 2600), _exp_ramp(0.35 * p.vol, 0.001, 0.18));
  const Signal tone = _apply_gain_envelope(_triangle(190, 0.1), _exp_ramp(0.18 * p.vol, 0.001, 0.1));
  return mixed(noise, tone);
}

Signal synth_sub_pulse(const SubPulseParams& p) {
  check_duration("sub_pulse", p.duration);
  const double level = 0.4 * p.vol;
  const Curve env = _joined(_lin_ramp(0.0001, level, 0.02),
                            _exp_ramp(level, 0.0001, std::max(p.duration - 0.02, 0.001)));
  return _apply_gain_envelope(steady_sine(p.freq, p.duration), env);
}

Signal synth_pluck(double freq, const PluckParams& p) {
  check_duration("pluck", p.duration);
  const Signal saw = _lowpass(_sawtooth(freq, p.duration), std::max(200.0, 3 * freq));
  const double level = 0.22 * p.vol;
  const Curve env = _joined(_lin_ramp(0.0001, level, 0.008),
                            _exp_ramp(level, 0.0001, std::max(p.duration - 0.008, 0.001)));
  return _apply_gain_envelope(saw, env);
}

Signal synth_chime(const ChimeParams& p) {
  check_duration("chime", p.duration);
  const double length = std::trunc(p.duration * SAMPLE_RATE);
  // The first partial lasts at least 0.05 s: 661 samples of rise and 1543 of fall once enveloped.
  constexpr double kShortestPartial = 2204;
  if (!(length >= kShortestPartial)) {
    throw std::invalid_argument("chime: a duration of " + pycompat::py_float_str(p.duration) +
                                " seconds is shorter than its shortest partial (0.05 seconds)");
  }
  Signal out(std::min(static_cast<std::size_t>(length), _sound_limit()), 0.0f);
  const double base_dur = p.duration / 2.3;
  for (std::size_t i = 0; i < kChimePartials.size(); ++i) {
    const double level = 0.16 / static_cast<double>(i + 1);
    const double dur_i = std::max(0.05, std::min(p.duration, (2.2 - 0.2 * static_cast<double>(i)) * base_dur));
    const double attack = std::min(0.02, 0.3 * dur_i);
    const Curve env = _joined(_lin_ramp(0.0001, level, attack), _exp_ramp(level, 0.0001, std::max(dur_i - attack, 0.001)));
    const Signal partial = _apply_gain_envelope(steady_sine(p.base_freq * kChimePartials[i], dur_i), env);
    for (std::size_t k = 0; k < partial.size() && k < out.size(); ++k) out[k] += partial[k];
  }
  return out;
}

Signal synth_whoosh(const WhooshParams& p) {
  check_duration("whoosh", p.duration);
  const bool down = p.direction == "down";
  const double f0 = down ? 2200 : 600;
  const double f1 = down ? 300 : 3200;
  const double m = (f0 + f1) / 2;
  const Signal noise = _bandpass(_white_noise(p.duration), std::max(50.0, 0.5 * m), 1.5 * m);
  const Curve env = _joined(_lin_ramp(0.0001, 0.25, 0.3 * p.duration),
                            _exp_ramp(0.25, 0.0001, std::max(0.7 * p.duration, 0.001)));
  return _apply_gain_envelope(noise, env);
}

Signal synth_impact(const ImpactParams& p) {
  check_duration("impact", p.duration);
  const double T = std::min(p.duration, 0.6);
  const double level = 0.7 * p.intensity;
  const Curve thump_env = _joined(_lin_ramp(0.001, level, 0.012), _exp_ramp(level, 0.001, std::max(T - 0.012, 0.001)));
  const Signal thump = _apply_gain_envelope(_sine(_exp_ramp(60, 28, T), T), thump_env);
  const Signal crack =
      _apply_gain_envelope(_highpass(_white_noise(0.25), 1800), _exp_ramp(0.35 * p.intensity, 0.001, 0.25));
  Signal mix = mixed(thump, crack);
  _bound_peak(mix);
  return mix;
}

Signal synth_riser(const RiserParams& p) {
  check_duration("riser", p.duration);
  const Curve f = _exp_ramp(p.freq_start, p.freq_end, p.duration);
  Signal saw(f.size());
  double phase = 0.0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    phase += f[i];
    const double cycles = phase * (1.0 / SAMPLE_RATE);
    saw[i] = static_cast<float>(2.0 * (cycles - std::floor(0.5 + cycles)));
  }
  const Curve env = _joined(_lin_ramp(0.0001, 0.18, 0.9 * p.duration),
                            _lin_ramp(0.18, 0.0001, std::max(0.1 * p.duration, 0.001)));
  return _apply_gain_envelope(_lowpass(saw, std::max(200.0, p.freq_end)), env);
}

}  // namespace kovtan::audio_synth
