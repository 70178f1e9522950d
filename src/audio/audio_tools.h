// One-shot audio tools of the editing library: each of the first six turns one media file into another in
// a single ffmpeg run that copies the video and rebuilds the audio (noise reduction, loudness, EQ presets,
// parametric EQ, sound effects once or at many times); the seventh has narration spoken by the outside voice
// provider. Ordinary failures come back as a ToolResult with `success` false; refusals carry exactly
// `success`, `error` and `operation` and start no process. Numbers keep the kind they arrive in (an integer
// volume prints "volume=2"); a value that must be a number and is not (booleans, texts, NaN, infinities)
// throws std::invalid_argument before anything runs.
// Thread-safety: any thread; no state of their own (the probe cache is shared through get_video_info).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/tool_result.h"

namespace kovtan::audio {

// Named equaliser chains, used exactly as written, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> EQ_PRESETS = {{
    {"voice_clarity",
     "highpass=f=90,equalizer=f=300:t=q:w=1.5:g=-3,equalizer=f=3000:t=q:w=1:g=4,equalizer=f=8000:t=q:w=1:g=2"},
    {"podcast", "highpass=f=80,equalizer=f=200:t=q:w=1.2:g=1.5,equalizer=f=2500:t=q:w=1:g=2,treble=g=-1"},
    {"warm", "bass=g=4:f=120,equalizer=f=500:t=q:w=1:g=1.5,treble=g=-1.5"},
    {"bass_boost", "bass=g=7:f=90"},
    {"smooth_highs", "equalizer=f=5000:t=q:w=1.2:g=-3,equalizer=f=8000:t=q:w=1:g=-2"},
    {"telephone", "highpass=f=400,lowpass=f=3400"},
}};

// The preset names in table order.
const std::vector<std::string>& EQ_PRESET_NAMES();

// "afftdn=nf=<-50 + 30 × strength, one decimal>" with strength clamped to 0..1 (echoed as a real).
ToolResult noise_reduction(const std::string& input_path, const std::string& output_path, const Json& strength = 0.5);

// One-pass "loudnorm=I=<level>:TP=-1.5:LRA=11": `target_lufs` when not null (any number, unclamped), else the
// level of the named `target` (loudness_target_lufs). Echoes `target` unchanged and the level as `lufs`.
ToolResult normalize_loudness(const std::string& input_path, const std::string& output_path,
                              const Json& target = "youtube", const Json& target_lufs = nullptr);

// The chain of EQ_PRESETS named `preset` (case-sensitive); an unknown name is refused with the name list.
ToolResult apply_eq_preset(const std::string& input_path, const std::string& output_path,
                           const std::string& preset = "voice_clarity");

// build_eq_filter_from_bands(bands) (eq_bands.h), whose invalid-argument errors pass through; an empty or
// null list is refused with "bands cannot be empty".
ToolResult apply_parametric_eq(const std::string& input_path, const std::string& output_path, const Json& bands);

// Mixes the file at `sfx_path` in at `at_time` seconds (delay truncated to whole ms, at least 0) at
// `volume`, keeping the soundtrack's own level; without a soundtrack the effect, padded with silence, becomes
// the audio and the output still ends with the video. Refused with "SFX file not found: <path>" when nothing
// exists there.
ToolResult add_sound_effect(const std::string& input_path, const std::string& output_path, const std::string& sfx_path,
                            const Json& at_time, const Json& volume = 1.0);

// The same effect at every time of `at_times` (a list, in its order, duplicates kept), one ffmpeg input per
// time. Refused for a missing effect file and for an empty or null list ("at_times is empty").
ToolResult auto_place_sound_effects(const std::string& input_path, const std::string& output_path,
                                    const std::string& sfx_path, const Json& at_times, const Json& volume = 1.0);

// Has `text` spoken by the installed voice provider (voice_providers.h; VoiceProviderUnavailable when there
// is none) in `voice_id` (empty or absent: the provider's default) and moves the provider's file to
// `output_path`. The key is `elevenlabs_api_key` when not empty, else ELEVENLABS_API_KEY from the
// environment; without one the call is refused. The key goes to the provider and nowhere else.
// Success: {success, error, operation, output_path, params {voice_id, text_length (code points)}}.
ToolResult generate_voiceover(const std::string& text, const std::string& output_path,
                              const std::optional<std::string>& voice_id = std::nullopt,
                              const std::optional<std::string>& elevenlabs_api_key = std::nullopt);

}  // namespace kovtan::audio
