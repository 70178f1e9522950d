#include "render/track_submix.h"

#include <filesystem>
#include <stdexcept>

#include "audio/effect_entries.h"
#include "audio/effect_planner.h"
#include "audio/loudness.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "media_tools/ffmpeg_runner.h"
#include "media_tools/video_info.h"
#include "render/arg_text.h"
#include "render/clip_encode.h"
#include "render/clip_sources.h"
#include "render/crossfade_groups.h"
#include "render/filter_guard.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

}  // namespace

void _run_audio_ffmpeg(const std::vector<std::string>& cmd, const std::string& output,
                       const std::string& failure_prefix) {
  PartialOutput written(output);
  const ToolResult result = tools::run_ffmpeg(cmd);
  if (!result.success()) throw RenderError(failure_prefix + result.error().value_or(""));
  written.keep();
}

std::string _append_chain(std::vector<std::string>& filter_parts, const std::string& in_label,
                          const std::vector<std::string>& filters, const std::string& out_label) {
  if (filters.empty()) return in_label;
  filter_parts.push_back("[" + in_label + "]" + join(filters, ",") + "[" + out_label + "]");
  return out_label;
}

bool _track_has_loudness(const timeline::Track& track) {
  if (!track.effects.is_array()) return false;
  for (const Json& entry : track.effects) {
    if (entry.is_object() && entry.contains("kind") && entry["kind"] == audio::EFFECT_KIND_LOUDNESS) return true;
  }
  return false;
}

double _probe_duration(const std::string& path) {
  const ToolResult probe = tools::get_video_info(path);
  if (!probe.success()) {
    throw RenderError("Could not probe rendered segment " + in_quotes(path) + ": " +
                      probe.error().value_or(""));
  }
  return probe.at("info").value("duration", 0.0);
}

audio::AudioPlan _plan_track_effects(const timeline::Track& track, const std::string& uid) {
  const std::string owner = "Track " + json_text::quoted_value_text(track.id);
  try {
    if (track.effects.is_array()) {
      for (const Json& entry : track.effects) {
        if (!entry.is_object() || !entry.contains("filter") || !entry["filter"].is_string()) continue;
        const std::string& text = entry["filter"].get_ref<const std::string&>();
        if (text.empty() || starts_with(text, "afreeverb=")) continue;
        if (audio::_stage_of(entry, "track") == audio::EFFECT_KIND_LOUDNESS) continue;
        check_effect_filter_text_of(text, owner);
      }
    }
    return audio::plan_audio_effects(track.effects, "track", uid);
  } catch (const std::invalid_argument& e) {
    throw RenderError(owner + " has an audio effect that cannot be used: " + e.what());
  }
}

std::optional<std::string> _render_track_submix_to_file(
    const timeline::Track& track, const std::string& temp_dir, const services::DocumentDatabase& db,
    const std::string& label_prefix, const std::optional<std::map<std::string, std::string>>& source_paths) {
  const audio::AudioPlan plan = _plan_track_effects(track, label_prefix);
  const auto groups = _fold_audio_crossfade_pairs(track);
  std::map<std::string, std::string> sources;
  if (source_paths) {
    sources = *source_paths;
  } else {
    std::vector<timeline::Clip> all;
    for (const auto& group : groups) all.insert(all.end(), group.begin(), group.end());
    sources = _prefetch_clip_source_paths(all, db);
  }

  Args inputs;
  std::vector<std::string> parts;
  std::vector<std::string> clip_labels;
  int next_input = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto kept = _audible_clips(groups[g], sources);
    if (kept.empty()) continue;  // the group's number stays taken
    auto [next, labels] = _emit_audio_group(kept, sources, inputs, parts, next_input, label_prefix + "g" + std::to_string(g));
    next_input = next;
    clip_labels.insert(clip_labels.end(), labels.begin(), labels.end());
  }
  if (clip_labels.empty()) return std::nullopt;

  const std::string mix_label = label_prefix + "mix";
  parts.push_back(_sum_statement(clip_labels, mix_label));
  const std::string current = _append_chain(parts, mix_label, plan.pre, label_prefix + "fxpre");

  const std::string result_path = (fs::path(temp_dir) / (label_prefix + "_submix.aac")).string();
  const std::string stage_path =
      plan.loudness ? (fs::path(temp_dir) / (label_prefix + "_submix_pre.flac")).string() : result_path;
  Args mix{"ffmpeg", "-y"};
  append(mix, inputs);
  append(mix, {"-filter_complex", join(parts, ";"), "-map", "[" + current + "]", "-c:a"});
  // The AAC file goes in the MPEG-4 container: its edit list keeps the encoder's priming out of the timing.
  append(mix, plan.loudness ? Args{"flac"} : Args{"aac", "-f", "mp4"});
  mix.push_back(stage_path);
  _run_audio_ffmpeg(mix, stage_path, "Track submix render failed for " + in_quotes(label_prefix) + ": ");
  if (!plan.loudness) return result_path;

  const auto measured = audio::measure_loudness({"-i", stage_path}, {}, *plan.loudness);
  Args finish{audio::build_linear_loudnorm(*plan.loudness, measured)};
  append(finish, plan.post);
  _run_audio_ffmpeg({"ffmpeg", "-y", "-i", stage_path, "-af", join(finish, ","), "-c:a", "aac", "-f", "mp4", result_path},
               result_path, "Track loudness pass failed for " + in_quotes(label_prefix) + ": ");
  return result_path;
}

}  // namespace kovtan::timeline_render
