// The schemas of the one-shot audio tools (audio_tools.h) in the function-calling format of language-model
// assistants: one {"type": "function", "function": {name, description, parameters}} record per tool, in the
// order noise_reduction, normalize_loudness, apply_eq_preset, apply_parametric_eq, add_sound_effect,
// auto_place_sound_effects, generate_voiceover. Paths and the service key are supplied by the caller and
// are not listed. Nothing in the engine reads them.
// Thread-safety: built once on first use, then only read.
#pragma once

#include "common/json.h"

namespace kovtan::audio {

// The list of the seven schema records (key order as written).
const Json& AUDIO_TOOLS();

}  // namespace kovtan::audio
