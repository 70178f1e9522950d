// The stage planner: the effect entries of one clip or one track become ffmpeg audio filter texts in a
// fixed stage order (noise reduction, unstaged, compressor, reverb, loudness, gain, fade), split around the
// single loudness stage, which is returned as a descriptor for the two-pass normalisation (loudness.h).
// Reverb descriptors become filter graphs labelled from `uid`, clip fades are fitted to the clip's length,
// and a compressor makeup below 1 moves into a volume filter.
// Thread-safety: pure apart from the once-per-process afir question of reverb_graph.h; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace kovtan::audio {

struct AudioPlan {
  std::vector<std::string> pre;         // before loudness normalisation (everything, without a loudness stage)
  std::optional<std::string> loudness;  // the loudness descriptor, when an entry asks for one
  std::vector<std::string> post;        // after it; empty whenever `loudness` is absent

  bool operator==(const AudioPlan&) const = default;
};

// Plans `effects` (a list, or null) under `scope` "clip" (only kind "audio" entries, staged by `tag`) or any
// other scope (track rules, staged by `kind`). `uid` must be unique in the caller's filter graph; reverb
// graphs are labelled `uid` + "r" + the entry's position in the sorted walk. `duration_s` (the clip's
// timeline length) places clip fade-outs. Throws std::invalid_argument for a kept entry whose filter is not
// text, a stage name that is a list or a map, or a malformed number in a makeup, reverb or fade.
AudioPlan plan_audio_effects(const Json& effects, std::string_view scope, std::string_view uid,
                             std::optional<double> duration_s = std::nullopt);

}  // namespace kovtan::audio
