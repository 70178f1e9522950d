#include "render/crossfade_groups.h"
#include "common/json_text.h"
#include "render/clip_encode.h"

#include <algorithm>
#include <cmath>

#include "audio/descriptor_numbers.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/pycompat.h"
#include "media_tools/video_info.h"
#include "render/arg_text.h"
#include "render/clip_audio.h"
#include "timeline/field_values.h"

namespace kovtan::timeline_render {
namespace {

// The crossfade when neither clip names a length.
constexpr double kDefaultCrossfadeS = 0.5;

double start_of(const timeline::Clip& clip) {
  return timeline::real_of(clip.timeline_start_s, clip.id, "timeline_start_s");
}

// The speed the clip's input is read at: 1.0 stands in for an unset speed.
double read_speed(const timeline::Clip& clip) {
  if (clip.speed.is_null() || pycompat::reads_as_false(clip.speed)) return 1.0;
  return timeline::real_of(clip.speed, clip.id, "speed");
}

const std::string& source_of(const timeline::Clip& clip, const std::map<std::string, std::string>& source_paths) {
  const auto it = source_paths.find(_source_key(clip.id));
  if (it == source_paths.end()) {
    throw RenderError(timeline::clip_owner(clip.id) + " has no local source file for the audio mix.");
  }
  return it->second;
}

}  // namespace

std::string _source_key(const Json& clip_id) {
  return clip_id.is_string() ? clip_id.get<std::string>() : json_text::quoted_value_text(clip_id);
}

std::vector<std::vector<timeline::Clip>> _fold_audio_crossfade_pairs(const timeline::Track& track) {
  std::vector<timeline::Clip> clips = track.clips;
  std::vector<double> starts;
  for (const auto& clip : clips) starts.push_back(start_of(clip));
  std::vector<std::size_t> order(clips.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return starts[a] < starts[b]; });

  std::vector<std::vector<timeline::Clip>> groups;
  for (std::size_t n = 0; n < order.size(); ++n) {
    const timeline::Clip& cur = clips[order[n]];
    if (n == 0) {
      groups.push_back({cur});
      continue;
    }
    const timeline::Clip& prev = clips[order[n - 1]];
    const bool touching = std::abs(prev.timeline_end_s() - starts[order[n]]) < AUDIO_EPS;
    const bool flagged = prev.audio_transition_out.has_value() || cur.audio_transition_in.has_value();
    if (touching && flagged) {
      groups.back().push_back(cur);
    } else {
      groups.push_back({cur});
    }
  }
  return groups;
}

double _crossfade_duration_between(const timeline::Clip& prev_clip, const timeline::Clip& cur_clip) {
  if (prev_clip.audio_transition_out) {
    return timeline::real_of(prev_clip.audio_transition_out->duration_s, prev_clip.id, "audio_transition_out");
  }
  if (cur_clip.audio_transition_in) {
    return timeline::real_of(cur_clip.audio_transition_in->duration_s, cur_clip.id, "audio_transition_in");
  }
  return kDefaultCrossfadeS;
}

std::optional<std::vector<std::string>> _clip_input_args(const timeline::Clip& clip,
                                                         const std::optional<std::string>& source_path) {
  if (!source_path || source_path->empty()) return std::nullopt;
  timeline::real_of(clip.in_point_s, clip.id, "in_point_s");
  return std::vector<std::string>{"-ss", audio::number_text(clip.in_point_s), "-t",
                                  audio::number_text(clip.source_duration_s()), "-i", *source_path};
}

std::string _position_and_gain_filter(const std::string& input_label, long long delay_ms, const timeline::Clip& clip,
                                      const std::string& out_label, const std::optional<std::string>& source_path,
                                      double xfade_in_s, double xfade_out_s) {
  Args chain = _clip_audio_filters(clip, "a" + out_label, _clip_input_args(clip, source_path), true);
  // The clip's sound on its source's clock: a late start or a hole is silence, so what follows stays where
  // the source plays it.
  chain.insert(chain.begin(), _continuous_sound_filter());
  if (xfade_in_s > 0) chain.push_back("afade=t=in:st=0:d=" + audio::fixed(xfade_in_s, 3));
  if (xfade_out_s > 0) {
    chain.push_back("afade=t=out:st=" + audio::fixed(clip.timeline_duration_s(), 3) +
                    ":d=" + audio::fixed(xfade_out_s, 3));
  }
  // Without all=1 adelay leaves every channel after the listed ones undelayed.
  const std::string delay = std::to_string(delay_ms);
  chain.push_back("adelay=" + delay + "|" + delay + ":all=1");
  return "[" + input_label + "]" + join(chain, ",") + "[" + out_label + "]";
}

std::pair<int, std::vector<std::string>> _emit_audio_group(const std::vector<timeline::Clip>& group,
                                                           const std::map<std::string, std::string>& source_paths,
                                                           std::vector<std::string>& audio_inputs,
                                                           std::vector<std::string>& filter_parts, int input_index,
                                                           const std::string& label) {
  std::vector<std::string> labels;
  const std::size_t n = group.size();
  for (std::size_t j = 0; j < n; ++j) {
    const timeline::Clip& clip = group[j];
    const double xin = j > 0 ? _crossfade_duration_between(group[j - 1], clip) : 0.0;
    const double xout = j + 1 < n ? _crossfade_duration_between(clip, group[j + 1]) : 0.0;
    const std::string& path = source_of(clip, source_paths);
    // The clip reads on past its out point by as much source as its fade-out covers on the timeline.
    const double read_s = clip.source_duration_s().get<double>() + xout * read_speed(clip);
    append(audio_inputs, {"-ss", audio::number_text(clip.in_point_s), "-t", pycompat::py_float_str(read_s), "-i", path});
    const std::string out_label = n == 1 ? label : label + "c" + std::to_string(j);
    const auto delay_ms = static_cast<long long>(std::trunc(start_of(clip) * 1000.0));
    filter_parts.push_back(_position_and_gain_filter(std::to_string(input_index) + ":a", delay_ms, clip, out_label,
                                                     path, xin, xout));
    labels.push_back(out_label);
    ++input_index;
  }
  return {input_index, labels};
}

std::vector<timeline::Clip> _audible_clips(const std::vector<timeline::Clip>& group,
                                           const std::map<std::string, std::string>& source_paths) {
  std::vector<timeline::Clip> kept;
  for (const auto& clip : group) {
    const std::string& path = source_of(clip, source_paths);
    const ToolResult probe = tools::get_video_info(path);
    if (!probe.success() || !probe.contains("info")) {
      log::get("timeline_render")
          ->warn("audio of clip {} left out of the mix: its source could not be probed: {}",
                 json_text::quoted_value_text(clip.id), probe.error().value_or(""));
      continue;
    }
    const Json& info = probe.at("info");
    if (info.is_object() && info.value("has_audio", Json(false)) == true) kept.push_back(clip);
  }
  return kept;
}

std::string _sum_statement(const std::vector<std::string>& labels, const std::string& out_label) {
  if (labels.size() == 1) return "[" + labels.front() + "]anull[" + out_label + "]";
  std::string text;
  for (const auto& label : labels) text += "[" + label + "]";
  return text + "amix=inputs=" + std::to_string(labels.size()) + ":duration=longest:normalize=0[" + out_label + "]";
}

}  // namespace kovtan::timeline_render
