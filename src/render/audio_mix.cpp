#include "render/audio_mix.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

#include "audio/effect_builders.h"
#include "common/log.h"
#include "common/pycompat.h"
#include "media_tools/picture_length.h"
#include "media_tools/video_info.h"
#include "render/arg_text.h"
#include "render/clip_sources.h"
#include "render/crossfade_groups.h"
#include "render/eq_automation.h"
#include "render/track_join.h"
#include "render/track_submix.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;

// The final sum's ceiling in dBFS.
constexpr double kCeilingDb = -1.0;

// Source probes of the mix running at once: ffprobe children are short and mostly wait on the file.
constexpr std::size_t kParallelProbes = 8;

// The sample rate as ffmpeg reads it: whole numbers in decimal, whatever JSON kind carried them.
std::string sample_rate_text(const Json& rate) {
  if (rate.is_string()) return rate.get<std::string>();
  if (auto n = pycompat::to_int(rate); n && rate.is_number() && static_cast<double>(*n) == rate.get<double>()) {
    return std::to_string(*n);
  }
  return json::dumps(rate);
}

Args quality_flags(const Json& audio_bitrate, const Json& audio_sample_rate) {
  Args flags;
  if (audio_bitrate.is_string() && !audio_bitrate.get<std::string>().empty()) {
    append(flags, {"-b:a", audio_bitrate.get<std::string>()});
  }
  if (!audio_sample_rate.is_null() && !pycompat::reads_as_false(audio_sample_rate)) {
    append(flags, {"-ar", sample_rate_text(audio_sample_rate)});
  }
  return flags;
}

// The base video as it is, or with its audio re-encoded at the quality's values.
std::string without_tracks(const std::string& temp_dir, const std::string& base_video_path, const Json& audio_bitrate,
                           const Json& audio_sample_rate) {
  if (audio_bitrate.is_null() && audio_sample_rate.is_null()) return base_video_path;
  Args cmd{"ffmpeg", "-y", "-i", base_video_path, "-c:v", "copy", "-c:a", "aac"};
  append(cmd, quality_flags(audio_bitrate, audio_sample_rate));
  const std::string out = (fs::path(temp_dir) / "audio_retagged.mp4").string();
  cmd.push_back(out);
  _run_audio_ffmpeg(cmd, out, "Audio quality re-encode failed: ");
  return out;
}

bool base_has_audio(const std::string& base_video_path) {
  const ToolResult probe = tools::get_video_info(base_video_path);
  if (!probe.success() || !probe.contains("info")) {
    log::get("timeline_render")
        ->warn("the base video's own audio is left out of the mix: it could not be probed: {}",
               probe.error().value_or(""));
    return false;
  }
  const Json& info = probe.at("info");
  return info.is_object() && info.value("has_audio", Json(false)) == true;
}

double latest_end_s(const timeline::Track& track) {
  double end = 0.0;
  for (const auto& clip : track.clips) end = std::max(end, clip.timeline_end_s());
  return end;
}

// What the routes add to the final graph as they go.
struct MixGraph {
  Args audio_inputs;
  std::vector<std::string> filter_parts;
  int input_index = 1;  // input 0 is the base video
  std::vector<std::string> track_labels;
  std::vector<std::pair<std::string, std::string>> reinjected;  // file, label
};

// A track whose clips go into the final graph directly: its groups, their sum, its effect chain.
void add_graph_route(const timeline::Track& track, const std::string& t,
                     const std::map<std::string, std::string>& source_paths, MixGraph& graph) {
  const audio::AudioPlan plan = _plan_track_effects(track, t);
  const auto groups = _fold_audio_crossfade_pairs(track);
  std::vector<std::string> clip_labels;
  for (std::size_t j = 0; j < groups.size(); ++j) {
    const auto kept = _audible_clips(groups[j], source_paths);
    if (kept.empty()) continue;  // the group's number stays taken
    auto [next, labels] = _emit_audio_group(kept, source_paths, graph.audio_inputs, graph.filter_parts,
                                            graph.input_index, t + "g" + std::to_string(j));
    graph.input_index = next;
    clip_labels.insert(clip_labels.end(), labels.begin(), labels.end());
  }
  if (clip_labels.empty()) return;
  graph.filter_parts.push_back(_sum_statement(clip_labels, t + "mix"));
  graph.track_labels.push_back(_append_chain(graph.filter_parts, t + "mix", plan.pre, t + "fx"));
}

}  // namespace

std::vector<const timeline::Track*> _mix_audio_track_list(const timeline::Timeline& timeline) {
  std::vector<const timeline::Track*> out;
  for (const auto& track : timeline.tracks) {
    if (track.kind == "audio" && !track.clips.empty() && pycompat::reads_as_false(track.hidden)) {
      out.push_back(&track);
    }
  }
  return out;
}

std::string _mix_audio_tracks(const timeline::Timeline& timeline, const std::string& temp_dir,
                              const std::string& base_video_path, const std::string& /*output_path*/,
                              const services::DocumentDatabase& db, const Json& audio_bitrate,
                              const Json& audio_sample_rate) {
  const auto tracks = _mix_audio_track_list(timeline);
  if (tracks.empty()) return without_tracks(temp_dir, base_video_path, audio_bitrate, audio_sample_rate);

  // Routes. EQ automation wins over everything; several groups or a loudness effect need a file of their own.
  std::vector<char> automated(tracks.size(), 0), materialized(tracks.size(), 0);
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const timeline::Track& track = *tracks[i];
    if (track.eq_automation.is_array() && !track.eq_automation.empty()) {
      automated[i] = 1;
    } else if (_fold_audio_crossfade_pairs(track).size() > MATERIALIZE_THRESHOLD_GROUPS ||
               _track_has_loudness(track)) {
      materialized[i] = 1;
    }
  }

  // Effect texts are checked before anything is downloaded or run.
  for (std::size_t i = 0; i < tracks.size(); ++i) _plan_track_effects(*tracks[i], "t" + std::to_string(i));

  // Every source is made local once, before any ffmpeg run of the mix.
  std::vector<timeline::Clip> all_clips;
  for (const auto* track : tracks) all_clips.insert(all_clips.end(), track->clips.begin(), track->clips.end());
  const std::map<std::string, std::string> source_paths = _prefetch_clip_source_paths(all_clips, db);
  // Each group asks whether its clips have sound, one clip after another: the sources are described all at
  // once first, so that those questions are answered from the probe cache.
  std::vector<std::string> sources;
  for (const auto& [clip_id, path] : source_paths) sources.push_back(path);
  tools::probe_all(sources, kParallelProbes);

  MixGraph graph;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const timeline::Track& track = *tracks[i];
    const std::string t = "t" + std::to_string(i);
    const std::string prefix = "track" + std::to_string(i);
    if (!automated[i] && !materialized[i]) {
      add_graph_route(track, t, source_paths, graph);
      continue;
    }
    const auto submix = _render_track_submix_to_file(track, temp_dir, db, prefix, source_paths);
    if (!submix) continue;
    if (automated[i]) {
      const std::string equalised = _render_eq_automated_track_submix(*submix, track.eq_automation,
                                                                      latest_end_s(track), temp_dir, prefix);
      graph.reinjected.emplace_back(equalised, t + "eqauto");
      graph.track_labels.push_back(t + "eqauto");
    } else {
      graph.reinjected.emplace_back(*submix, t + "submix");
      graph.track_labels.push_back(t + "submix");
    }
  }
  for (const auto& [path, label] : graph.reinjected) {
    append(graph.audio_inputs, {"-i", path});
    graph.filter_parts.push_back("[" + std::to_string(graph.input_index) + ":a]adelay=0|0[" + label + "]");
    ++graph.input_index;
  }

  std::vector<std::string> final_labels;
  if (base_has_audio(base_video_path)) final_labels.push_back("0:a");
  final_labels.insert(final_labels.end(), graph.track_labels.begin(), graph.track_labels.end());
  if (final_labels.empty()) return without_tracks(temp_dir, base_video_path, audio_bitrate, audio_sample_rate);
  graph.filter_parts.push_back(_sum_statement(final_labels, "premix"));
  // The export's format first: the graph then mixes in it, bringing a track of another rate or channel count
  // to it, where the sum would otherwise take that track's format. level=0: the limited sum is not lifted
  // back to full scale; latency=1: the limiter's look-ahead delay is taken out again, so the mix stays in
  // time with the picture. Then the sum is made exactly as long as the picture: silence after music that
  // ends early, nothing of what runs on past the last frame.
  graph.filter_parts.push_back("[premix]" + std::string(kExportAudioFormat) + "," +
                               audio::build_limiter_filter(kCeilingDb) + ":level=0:latency=1," +
                               tools::sound_to_picture_filter(tools::picture_duration_s(base_video_path)) + "[aout]");

  const std::string out = (fs::path(temp_dir) / "audio_mixed.mp4").string();
  Args cmd{"ffmpeg", "-y", "-i", base_video_path};
  append(cmd, graph.audio_inputs);
  append(cmd, {"-filter_complex", join(graph.filter_parts, ";"), "-map", "0:v", "-map", "[aout]", "-c:v", "copy",
               "-c:a", "aac"});
  append(cmd, quality_flags(audio_bitrate, audio_sample_rate));
  // The padded sound never ends first, so the picture decides where the output ends, also when its length
  // could not be probed.
  append(cmd, {"-shortest", out});
  _run_audio_ffmpeg(cmd, out, "Audio mix failed: ");
  return out;
}

}  // namespace kovtan::timeline_render
