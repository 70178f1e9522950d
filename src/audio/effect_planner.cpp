#include "audio/effect_planner.h"

#include <algorithm>
#include <stdexcept>

#include "audio/descriptor_numbers.h"
#include "audio/effect_builders.h"
#include "audio/effect_entries.h"
#include "audio/fades.h"
#include "audio/reverb_graph.h"
#include "common/pycompat.h"

namespace kovtan::audio {
namespace {

struct Kept {
  const Json* entry;
  std::optional<std::string> stage;
  int stage_index;
  std::size_t position;
};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::vector<Kept> kept_in_stage_order(const Json& effects, bool clip_rules) {
  std::vector<Kept> kept;
  if (!effects.is_array()) return kept;
  for (std::size_t p = 0; p < effects.size(); ++p) {
    const Json& e = effects[p];
    if (!e.is_object() || !e.contains("filter") || pycompat::reads_as_false(e["filter"])) continue;
    if (clip_rules && !(e.contains("kind") && e["kind"] == "audio")) continue;
    if (!e["filter"].is_string()) throw std::invalid_argument("an audio effect's filter is not text");
    auto stage = _stage_of(e, clip_rules ? "clip" : "track");
    const int index = stage_index(stage);
    kept.push_back(Kept{&e, std::move(stage), index, p});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return a.stage_index != b.stage_index ? a.stage_index < b.stage_index : a.position < b.position;
  });
  return kept;
}

// The compressor cannot make up less than unity gain; a smaller makeup becomes a volume filter after it.
std::string with_unity_makeup(const std::string& filter) {
  const auto run = find_key_run(filter, "makeup=");
  if (!run) return filter;
  const double makeup = decimal_run_value(*run, "compressor makeup");
  if (!(makeup < 1.0)) return filter;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = filter.find("makeup="); at != std::string::npos; at = filter.find("makeup=", from)) {
    const std::size_t n = digit_point_run(filter, at + 7);
    if (n == 0) {
      out.append(filter, from, at + 7 - from);
      from = at + 7;
      continue;
    }
    out.append(filter, from, at - from);
    out += "makeup=1";
    from = at + 7 + n;
  }
  out.append(filter, from, std::string::npos);
  return out + ",volume=" + fixed(makeup, 4);
}

}  // namespace

AudioPlan plan_audio_effects(const Json& effects, std::string_view scope, std::string_view uid,
                             std::optional<double> duration_s) {
  const bool clip_rules = scope == "clip";
  AudioPlan plan;
  const auto kept = kept_in_stage_order(effects, clip_rules);
  for (std::size_t n = 0; n < kept.size(); ++n) {
    const Kept& k = kept[n];
    std::string f = (*k.entry)["filter"].get<std::string>();
    if (k.stage == EFFECT_KIND_LOUDNESS) {
      // The last loudness entry in list order decides; the stage itself is applied by the caller.
      plan.loudness = starts_with(f, "loudnorm") ? f : build_loudness_filter();
      continue;
    }
    if (starts_with(f, "afreeverb=")) {
      f = build_reverb_graph(f, std::string(uid) + "r" + std::to_string(n));
    } else if (k.stage == EFFECT_KIND_FADE && clip_rules) {
      // Clip fades are refitted to the clip's current length, whatever length they were written for.
      const FadeParams fade = fade_params_of(*k.entry);
      const auto fitted = build_fade_filter(fade.fade_in_s, fade.fade_out_s, duration_s, fade.curve);
      if (!fitted || fitted->empty()) continue;
      f = *fitted;
    } else if (starts_with(f, "acompressor=")) {
      f = with_unity_makeup(f);
    }
    (plan.loudness ? plan.post : plan.pre).push_back(std::move(f));
  }
  return plan;
}

}  // namespace kovtan::audio
