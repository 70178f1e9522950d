// The nine synthesised instruments: each returns one mono float32 sound at SAMPLE_RATE starting at sample
// 0, built from the primitives of synth_primitives.h. Parameters are plain numbers (seconds, hertz, linear
// gain) with the defaults below; nothing is clamped beyond what each recipe does. A duration above
// MAX_SOUND_S (or one that is NaN or infinite) is std::invalid_argument naming the value, so no document can
// ask for an unbounded buffer; under a SoundLimit (synth_primitives.h) any finite duration is accepted and
// only the samples within the limit are made. Kick, hat, snare, whoosh and impact contain noise and differ from call to
// call; sub pulse, pluck, chime and riser are deterministic.
// Thread-safety: no state of their own (noise: see synth_primitives.h); any thread.
#pragma once

#include <string>

#include "audio/synth_primitives.h"

namespace kovtan::audio_synth {

inline constexpr double MAX_SOUND_S = 60.0;

struct KickParams {
  double duration = 0.3;
  double freq_start = 150;
  double freq_end = 42;
  double vol = 1.0;
};
struct HatParams {
  double duration = 0.045;
  double vol = 0.5;
  bool open = false;  // a 0.14 s burst whatever the duration
};
struct SnareParams {
  double duration = 0.2;  // accepted, changes nothing: the snare always lasts 0.18 s
  double vol = 0.6;
};
struct SubPulseParams {
  double freq = 55;
  double duration = 0.35;
  double vol = 0.5;
};
struct PluckParams {  // the note's frequency has no default and is an argument of its own
  double duration = 0.4;
  double vol = 0.3;
};
struct ChimeParams {
  double base_freq = 523.25;
  double duration = 2.3;
};
struct WhooshParams {
  double duration = 0.5;
  std::string direction = "down";  // exactly "down" uses the lower band; anything else the upper
};
struct ImpactParams {
  double duration = 0.65;
  double intensity = 1.0;
};
struct RiserParams {
  double duration = 2.7;
  double freq_start = 80;
  double freq_end = 880;
};

// Kick and impact mix two layers and bring a peak above 0.98 down to 0.98; the snare mixes two layers as
// they are. The chime's length is trunc(duration × 44100) with no minimum; a chime shorter than its first
// partial's 2204 samples (about 0.05 s) is std::invalid_argument.
Signal synth_kick(const KickParams& p = {});
Signal synth_hat(const HatParams& p = {});
Signal synth_snare(const SnareParams& p = {});
Signal synth_sub_pulse(const SubPulseParams& p = {});
Signal synth_pluck(double freq, const PluckParams& p = {});
Signal synth_chime(const ChimeParams& p = {});
Signal synth_whoosh(const WhooshParams& p = {});
Signal synth_impact(const ImpactParams& p = {});
Signal synth_riser(const RiserParams& p = {});

// Brings a buffer whose largest magnitude exceeds `limit` down so that it equals `limit`, scaling every
// sample by the same single-precision factor; a buffer at or below the limit is left as it is.
void _bound_peak(Signal& buffer, float limit = 0.98f);

}  // namespace kovtan::audio_synth
