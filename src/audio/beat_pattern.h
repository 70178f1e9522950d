// Beat patterns: a rhythmic loop rendered hit by hit into one mono float32 buffer at SAMPLE_RATE. Every
// beat gets a kick (full volume on every fourth, 0.7 otherwise) and two closed hats (or four with
// dense_hats); optionally a snare on beat 2 of every four, a 1.8-beat sub pulse on even beats and a pluck
// melody cycled beat by beat. Hits add up and are cut at the pattern's end; nothing is normalised.
// Thread-safety: no shared state beyond the synthesiser's noise source; any thread.
#pragma once

#include <optional>
#include <vector>

#include "audio/synth_primitives.h"

namespace kovtan::audio_synth {

// Limits that keep a document from asking for an unbounded pattern.
inline constexpr long long MAX_PATTERN_BEATS = 20000;
inline constexpr double MAX_PATTERN_S = 3600.0;

struct BeatPattern {
  double bpm = 128;
  bool with_kick = true;
  bool with_hat = true;
  bool with_sub = false;
  bool with_snare = false;
  std::vector<std::optional<double>> with_pluck = {};  // one note per beat, cycled; nullopt is a rest; empty: none
  bool dense_hats = false;
  double intensity = 1.0;
};

// trunc(beats × 60 / bpm × 44100) samples; 44100 zeros for zero beats. Throws std::invalid_argument, naming
// the value, for negative beats or more than MAX_PATTERN_BEATS, a bpm that is not a positive finite number,
// and a pattern longer than MAX_PATTERN_S; instrument errors (a pluck note of NaN Hz...) propagate. Under a
// SoundLimit (synth_primitives.h) the two length limits give way: the pattern is cut to the limit, and the
// beats that start past it are never made.
Signal render_beat_pattern(long long beats, const BeatPattern& pattern = {});

}  // namespace kovtan::audio_synth
