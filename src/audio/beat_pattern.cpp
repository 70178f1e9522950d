#include "audio/beat_pattern.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "audio/instruments.h"
#include "common/pycompat.h"

namespace kovtan::audio_synth {
namespace {

void check_pattern(long long beats, double bpm, bool limited) {
  if (beats < 0 || (!limited && beats > MAX_PATTERN_BEATS)) {
    throw std::invalid_argument("beat pattern: " + std::to_string(beats) + " beats is not a pattern length (0 to " +
                                std::to_string(MAX_PATTERN_BEATS) + ")");
  }
  if (!(bpm > 0) || !std::isfinite(bpm)) {
    throw std::invalid_argument("beat pattern: a tempo of " + pycompat::py_float_str(bpm) +
                                " bpm is not a positive number");
  }
  const double total = static_cast<double>(beats) * (60.0 / bpm);
  if (!limited && total > MAX_PATTERN_S) {
    throw std::invalid_argument("beat pattern: " + std::to_string(beats) + " beats at " + pycompat::py_float_str(bpm) +
                                " bpm last " + pycompat::py_float_str(total) + " seconds, more than an hour");
  }
}

}  // namespace

Signal render_beat_pattern(long long beats, const BeatPattern& pattern) {
  const std::size_t limit = _sound_limit();
  check_pattern(beats, pattern.bpm, limit != std::numeric_limits<std::size_t>::max());
  const double beat_sec = 60.0 / pattern.bpm;
  const double total_dur = static_cast<double>(beats) * beat_sec;
  const double length_samples = total_dur * SAMPLE_RATE;
  // Under a sound limit the buffer and the beats stop at it: a pattern of any length costs the limit.
  const auto length = static_cast<std::size_t>(std::min(length_samples, static_cast<double>(limit)));
  Signal out(std::min(length + SAMPLE_RATE, limit), 0.0f);

  auto place = [&out](const Signal& buf, double at_sec) {
    const auto start = static_cast<std::size_t>(at_sec * SAMPLE_RATE);
    if (start >= out.size()) return;
    const std::size_t end = std::min(out.size(), start + buf.size());
    for (std::size_t i = start; i < end; ++i) out[i] += buf[i - start];
  };

  const double intensity = pattern.intensity;
  for (long long b = 0; b < beats; ++b) {
    const double t = static_cast<double>(b) * beat_sec;
    if (t * SAMPLE_RATE >= static_cast<double>(out.size())) break;  // every later hit lies past the buffer
    if (pattern.with_kick) place(synth_kick({.vol = intensity * (0.7 + (b % 4 == 0 ? 0.3 : 0.0))}), t);
    if (pattern.with_snare && b % 4 == 2) place(synth_snare({.vol = intensity}), t);
    if (pattern.with_hat) {
      if (pattern.dense_hats) {
        for (int s = 0; s < 4; ++s) {
          place(synth_hat({.vol = (s == 0 ? 0.4 : 0.22) * intensity}), t + (beat_sec / 4) * s);
        }
      } else {
        place(synth_hat({.vol = 0.4 * intensity}), t);
        place(synth_hat({.vol = 0.28 * intensity}), t + beat_sec / 2);
      }
    }
    if (pattern.with_sub && b % 2 == 0) place(synth_sub_pulse({.duration = beat_sec * 1.8, .vol = intensity}), t);
    if (!pattern.with_pluck.empty()) {
      const std::optional<double>& note = pattern.with_pluck[static_cast<std::size_t>(b) % pattern.with_pluck.size()];
      if (note) place(synth_pluck(*note, {.vol = intensity}), t);
    }
  }
  if (total_dur > 0) out.resize(std::min(length, out.size()));
  return out;
}

}  // namespace kovtan::audio_synth
