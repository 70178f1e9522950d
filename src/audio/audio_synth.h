// Audio cues: the timed sounds of an audio-cue layer (synthesised hits, beat patterns and narration files)
// mixed into one mono float32 buffer at SAMPLE_RATE that starts at the output's time 0, for the compositor to
// write as a WAV file. Cues add up; a mix whose peak exceeds 0.98 (single precision) is scaled as a whole so
// that its peak is 0.98, never clipped.
// Thread-safety: no state of its own (see synth_primitives.h for the noise source, voice_file.h for the
// allowed voice roots); any thread.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "audio/beat_pattern.h"
#include "audio/instruments.h"
#include "audio/synth_primitives.h"
#include "audio/voice_file.h"
#include "common/json.h"

namespace kovtan::audio_synth {

// An instrument called with the keys of a cue that CUE_PARAM_KEYS allows for its type (others are absent).
using CueInstrument = Signal (*)(const Json& params);

struct SynthFunc {
  std::string_view type;
  CueInstrument render;
};
// Cue type → instrument: kick, hat, snare, sub_pulse, pluck, chime, whoosh, impact, riser.
extern const std::array<SynthFunc, 9> SYNTH_FUNCS;

struct CueParamKeys {
  std::string_view type;
  std::vector<std::string_view> keys;
};
// Cue type → the keys passed on to its instrument, in order; a tenth entry, "voice", holds `audio_path`.
extern const std::array<CueParamKeys, 10> CUE_PARAM_KEYS;

// The mix of `cues` (objects with `type`, `at_time` in seconds from the mix's start, and the parameters of
// their type) over max(1, trunc(total_duration × 44100)) samples. A cue of an unknown type, or starting
// before 0 or at or after the mix's end, is skipped; a voice cue whose file is refused or cannot be loaded
// is skipped with a warning on the `audio_synth` logger. Throws std::invalid_argument when total_duration
// or an at_time is NaN or infinite (an at_time of +inf is simply past the end), when a value that must be a
// number is not, for a pluck cue without `freq`, and for an instrument's or a pattern's own limits other
// than length (a NaN or infinite duration, negative beats, a tempo that is not positive). A cue longer
// than the room left in the mix is made only as far as the mix's end (instrument and pattern length limits
// give way to that bound), so the cost of a cue is set by the mix.
Signal render_audio_cues(const std::vector<Json>& cues, double total_duration);

}  // namespace kovtan::audio_synth
