#include "render/clip_audio.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "audio/descriptor_numbers.h"
#include "audio/effect_entries.h"
#include "audio/effect_planner.h"
#include "audio/loudness.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "common/pycompat.h"
#include "media_tools/ffmpeg_runner.h"
#include "render/clip_encode.h"
#include "render/concat_list.h"
#include "render/filter_guard.h"
#include "timeline/field_values.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// ffmpeg's atempo accepts 0.5 to 100 per stage.
constexpr double kAtempoMin = 0.5;
constexpr double kAtempoMax = 100.0;

std::string twice_as_text(const Json& speed) {
  if (speed.is_number_integer()) {
    const long long value = speed.get<long long>();
    if (std::llabs(value) < (1LL << 61)) return std::to_string(value * 2);
  }
  return pycompat::py_float_str(speed.get<double>() * 2.0);
}

bool speed_is_set(const timeline::Clip& clip) {
  if (clip.speed.is_null() || pycompat::reads_as_false(clip.speed)) return false;
  return timeline::real_of(clip.speed, clip.id, "speed") != 1.0;
}

// Texts the planner passes on to ffmpeg come from the document and are checked; reverb descriptors are
// replaced whole by the engine's graph, and loudness and clip fade entries only lend their numbers.
void check_document_audio_texts(const timeline::Clip& clip) {
  if (!clip.effects.is_array()) return;
  for (const Json& entry : clip.effects) {
    if (!entry.is_object() || !entry.contains("kind") || entry["kind"] != "audio" || !entry.contains("filter")) {
      continue;
    }
    const Json& filter = entry["filter"];
    if (!filter.is_string() || filter.get_ref<const std::string&>().empty()) continue;
    const std::string& text = filter.get_ref<const std::string&>();
    if (starts_with(text, "afreeverb=")) continue;
    const auto stage = audio::_stage_of(entry, "clip");
    if (stage == audio::EFFECT_KIND_LOUDNESS || stage == audio::EFFECT_KIND_FADE) continue;
    check_effect_filter_text(text, clip.id);
  }
}

double number_of(const Json& value, const char* what) {
  if (!value.is_number()) throw std::invalid_argument(std::string("speed curve ") + what + " is not a number");
  return value.get<double>();
}

const Json& speed_of(const timeline::SpeedPoint& point) {
  number_of(point.speed(), "speed");
  return point.speed();
}

std::string id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : json::dumps(id); }

struct Piece {
  double start;
  double end;
  Json speed;
};

// Sorted distinct cut times: the curve's points and the source's end, none past the end.
std::vector<double> boundaries_of(const std::vector<timeline::SpeedPoint>& curve, double source_s) {
  std::vector<double> times;
  for (const auto& point : curve) times.push_back(point.t_s().get<double>());
  times.push_back(source_s);
  std::vector<double> kept;
  for (double t : times) {
    if (t <= source_s + 1e-09 && std::find(kept.begin(), kept.end(), t) == kept.end()) kept.push_back(t);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

// Each piece is one ffmpeg run; a document whose times ask for more than this many (about seven hours of
// source at the usual piece length) is refused rather than left to run for days or exhaust memory.
constexpr double kMaxPieces = 100000.0;

std::vector<Piece> pieces_of(const timeline::Clip& clip, const std::vector<timeline::SpeedPoint>& curve,
                             double source_s, double sub_segment_s) {
  const auto bounds = boundaries_of(curve, source_s);
  double total = 0.0;
  for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
    total += std::max(1.0, std::ceil((bounds[b + 1] - bounds[b]) / sub_segment_s));
  }
  if (!(total <= kMaxPieces)) {
    throw RenderError("Ramped audio for clip '" + id_text(clip.id) + "' would need " + pycompat::format_g(total) +
                      " pieces, more than the " + pycompat::format_g(kMaxPieces) +
                      " allowed; check the clip's in and out points and speed ramp times.");
  }
  std::vector<Piece> pieces;
  for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
    const double seg_start = bounds[b];
    const double seg_end = bounds[b + 1];
    const double count = std::max(1.0, std::ceil((seg_end - seg_start) / sub_segment_s));
    const auto n = static_cast<long long>(count);
    const double step = (seg_end - seg_start) / static_cast<double>(n);
    for (long long j = 0; j < n; ++j) {
      const double start = seg_start + static_cast<double>(j) * step;
      const double end = start + step < seg_end ? start + step : seg_end;
      pieces.push_back(Piece{start, end, _speed_at(curve, (start + end) / 2.0)});
    }
  }
  return pieces;
}

void write_concat_list(const std::string& list_path, const std::vector<std::string>& piece_paths,
                       const timeline::Clip& clip) {
  const auto text = concat_list_text(piece_paths);
  if (!text) {
    throw RenderError("Ramped audio for clip '" + id_text(clip.id) +
                      "' cannot be joined: its work folder's path holds a line break.");
  }
  if (!write_list_file(list_path, *text)) {
    throw RenderError("Could not write the audio piece list for clip '" + id_text(clip.id) + "'.");
  }
}

}  // namespace

std::string _atempo_chain_for_speed(const Json& speed) {
  if (!speed.is_number()) throw std::invalid_argument("a speed factor must be a number, not " + speed.dump());
  const double s = speed.get<double>();
  if (s > 2.0) {
    std::string text = "atempo=2.0";
    double rest = s / 2.0;
    while (std::isfinite(rest) && rest > kAtempoMax) {
      text += ",atempo=2.0";
      rest /= 2.0;
    }
    return text + ",atempo=" + pycompat::py_float_str(rest);
  }
  if (s < 0.5) {
    if (!(s > 0.0)) return "atempo=0.5,atempo=" + twice_as_text(speed);  // for ffmpeg to refuse
    std::string text = "atempo=0.5";
    double rest = s * 2.0;
    while (rest < kAtempoMin) {
      text += ",atempo=0.5";
      rest *= 2.0;
    }
    return text + ",atempo=" + pycompat::py_float_str(rest);
  }
  return "atempo=" + audio::number_text(speed);
}

std::vector<std::string> _clip_audio_filters(const timeline::Clip& clip, std::string_view uid,
                                             const std::optional<std::vector<std::string>>& input_args,
                                             bool include_speed) {
  std::vector<std::string> chain;
  // The time-stretch comes first, so every effect and the measurement hear the clip at its playing speed.
  if (include_speed && speed_is_set(clip)) chain.push_back(_atempo_chain_for_speed(clip.speed));
  check_document_audio_texts(clip);
  const audio::AudioPlan plan = audio::plan_audio_effects(clip.effects, "clip", uid, clip.timeline_duration_s());
  chain.insert(chain.end(), plan.pre.begin(), plan.pre.end());
  if (!plan.loudness) {
    chain.insert(chain.end(), plan.post.begin(), plan.post.end());
    return chain;
  }
  std::optional<audio::LoudnessMeasurement> measured;
  if (input_args && !input_args->empty()) measured = audio::measure_loudness(*input_args, chain, *plan.loudness);
  chain.push_back(audio::build_linear_loudnorm(*plan.loudness, measured));
  chain.insert(chain.end(), plan.post.begin(), plan.post.end());
  return chain;
}

Json _speed_at(const std::vector<timeline::SpeedPoint>& curve, double t_s) {
  if (curve.empty()) throw std::invalid_argument("a speed curve needs at least one point");
  if (t_s <= number_of(curve.front().t_s(), "time")) return speed_of(curve.front());
  for (std::size_t i = 0; i + 1 < curve.size(); ++i) {
    const double t0 = number_of(curve[i].t_s(), "time");
    const double t1 = number_of(curve[i + 1].t_s(), "time");
    if (t0 <= t_s && t_s <= t1) {
      if (t1 == t0) return speed_of(curve[i + 1]);
      const double s0 = number_of(curve[i].speed(), "speed");
      const double s1 = number_of(curve[i + 1].speed(), "speed");
      return s0 + (s1 - s0) * ((t_s - t0) / (t1 - t0));
    }
  }
  return speed_of(curve.back());
}

std::string _render_ramped_speed_audio(const timeline::Clip& clip, const std::string& source_path,
                                       const std::string& temp_dir, long long index, double sub_segment_s) {
  if (!(sub_segment_s > 0.0) || !std::isfinite(sub_segment_s)) {
    throw std::invalid_argument("the piece length of ramped audio must be a positive number of seconds");
  }
  const auto curve = clip.speed_points();
  for (const auto& point : curve) {
    const double t_s = timeline::real_of(point.t_s(), clip.id, "t_s");
    timeline::real_of(point.speed(), clip.id, "speed");
    if (!std::isfinite(t_s)) {
      throw RenderError("Ramped audio for clip '" + id_text(clip.id) + "' cannot be cut at the speed ramp time " +
                        json_text::quoted_value_text(point.t_s()) + ".");
    }
  }
  const double in_s = timeline::real_of(clip.in_point_s, clip.id, "in_point_s");
  const double source_s = clip.source_duration_s().get<double>();
  if (!std::isfinite(source_s) || !std::isfinite(in_s)) {
    throw RenderError("Ramped audio for clip '" + id_text(clip.id) + "' needs finite in and out points.");
  }
  const std::string stem = (fs::path(temp_dir) / ("clip_" + std::to_string(index) + "_audio")).string();

  const auto pieces = pieces_of(clip, curve, source_s, sub_segment_s);
  std::vector<std::string> piece_paths;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& piece = pieces[i];
    const std::string path = stem + "_sub_" + std::to_string(i) + ".wav";
    // Pieces already finished stay on a failure; the one being written goes.
    PartialOutput written(path);
    // Each piece lasts exactly its played length: what the source's sound does not reach (the sound may stop
    // before the range does) is silence, and the tempo change's own slack is cut, so the joined audio exists
    // and keeps in step with the picture piece by piece.
    std::string chain = _atempo_chain_for_speed(piece.speed);
    const double speed = piece.speed.get<double>();
    if (speed > 0.0 && std::isfinite(speed)) {
      const double played_s = (piece.end - piece.start) / speed;
      chain += "," + _silence_to_length(played_s) + ",atrim=duration=" + _six_decimals(played_s);
    }
    // 32-bit float PCM: lossless for the decoded audio, and pieces join sample-exactly.
    const ToolResult r = tools::run_ffmpeg({"ffmpeg", "-y", "-ss", pycompat::py_float_str(in_s + piece.start), "-t",
                                            pycompat::py_float_str(piece.end - piece.start), "-i", source_path,
                                            "-af", chain, "-vn", "-c:a", "pcm_f32le", path});
    if (!r.success()) {
      throw RenderError("Ramped audio sub-segment " + std::to_string(i) + " failed for clip '" + id_text(clip.id) +
                        "': " + r.error().value_or(""));
    }
    written.keep();
    piece_paths.push_back(path);
  }

  const std::string list_path = stem + "_concat.txt";
  write_concat_list(list_path, piece_paths, clip);
  const std::string result_path = stem + ".aac";
  PartialOutput joined_file(result_path);
  const ToolResult joined = tools::run_ffmpeg({"ffmpeg", "-y", "-fflags", "+genpts", "-f", "concat", "-safe", "0",
                                               "-i", list_path, "-vn", "-c:a", "aac", "-f", "mp4", result_path});
  if (!joined.success()) {
    throw RenderError("Ramped audio concat failed for clip '" + id_text(clip.id) + "': " + joined.error().value_or(""));
  }
  joined_file.keep();
  return result_path;
}

}  // namespace kovtan::timeline_render
