// The effect entries of clips and tracks (`kind`, `tag`, `filter`, `params`): the stage vocabulary, the
// stage of one entry, and the replace operations with which editing tools write entries. A clip's audio
// entries have kind "audio" and name their stage in `tag`; a track's entries name it in `kind`.
// Thread-safety: pure functions over constant tables; any thread. No operation changes its input.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace kovtan::audio {

inline constexpr const char* EFFECT_KIND_NOISE_REDUCTION = "noise_reduction";
inline constexpr const char* EFFECT_KIND_COMPRESSOR = "compressor";
inline constexpr const char* EFFECT_KIND_REVERB = "reverb";
inline constexpr const char* EFFECT_KIND_LOUDNESS = "loudness";
inline constexpr const char* EFFECT_KIND_FADE = "fade";
// The gain stage has no kind constant of its own; a bare "volume=" filter plans as gain.
inline constexpr const char* STAGE_GAIN = "gain";

struct AudioStage {
  std::optional<std::string_view> stage;  // nullopt: the row of entries without a stage
  int index;
};

// Position of each stage in a planned chain; a lower index stands earlier.
inline constexpr std::array<AudioStage, 7> AUDIO_STAGE_ORDER = {{
    {"noise_reduction", 0},
    {std::nullopt, 1},
    {"compressor", 2},
    {"reverb", 3},
    {"loudness", 4},
    {"gain", 5},
    {"fade", 6},
}};

// Index of a stage (nullopt: no stage) in AUDIO_STAGE_ORDER.
int stage_index(const std::optional<std::string>& stage);

// The stage of an entry: its `tag` under scope "clip" (exactly), its `kind` under any other scope, when
// that names a stage; else "gain" for a filter beginning "volume="; else nullopt. Throws
// std::invalid_argument when the identifier is a list or an object, or the filter is not text.
std::optional<std::string> _stage_of(const Json& entry, std::string_view scope);

// `effects` without the objects whose `kind` is `kind`, then a new {kind, filter[, params]} entry at the end
// when `filter_str` is given and non-empty (`params` only when non-empty).
Json upsert_effect_by_kind(const Json& effects, std::string_view kind, const std::optional<std::string>& filter_str,
                           const std::optional<Json>& params = std::nullopt);

// The same for clip audio entries: removes the objects of kind "audio" with this `tag`, appends
// {kind: "audio", tag, filter[, params]}.
Json upsert_clip_audio_effect_by_tag(const Json& effects, std::string_view tag,
                                     const std::optional<std::string>& filter_str,
                                     const std::optional<Json>& params = std::nullopt);

}  // namespace kovtan::audio
