#include "render/clip_audio.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <queue>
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
  double speed;     // the curve's speed at the piece's middle: its tempo
  double played_s;  // the exact time the picture takes over the piece (the integral of 1/speed)
};

// Where a time falls on a curve: a point's own speed, or the line between point `index` and the next.
struct CurvePlace {
  std::size_t index;
  bool between;
};

// Places of ascending times on a curve, by the rule of _speed_at (the first pair in stored order whose
// interval holds the time), in O((points + times) log points): the pairs are swept by their start, and a
// heap keyed by stored order holds those begun; one that ends before the current time ends before every
// later one too, so it leaves for good.
std::vector<CurvePlace> places_of(const std::vector<timeline::SpeedPoint>& curve, const std::vector<double>& times) {
  if (curve.empty()) throw std::invalid_argument("a speed curve needs at least one point");
  std::vector<double> t(curve.size());
  for (std::size_t i = 0; i < curve.size(); ++i) {
    t[i] = number_of(curve[i].t_s(), "time");
    number_of(curve[i].speed(), "speed");
  }
  std::vector<std::size_t> pairs;  // only pairs that can hold a time: t0 <= t1 (never true with a NaN)
  for (std::size_t i = 0; i + 1 < curve.size(); ++i) {
    if (t[i] <= t[i + 1]) pairs.push_back(i);
  }
  std::stable_sort(pairs.begin(), pairs.end(), [&](std::size_t a, std::size_t b) { return t[a] < t[b]; });
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> begun;
  std::size_t next = 0;
  std::vector<CurvePlace> places;
  places.reserve(times.size());
  for (double at : times) {
    if (at <= t.front()) {
      places.push_back({0, false});
      continue;
    }
    for (; next < pairs.size() && t[pairs[next]] <= at; ++next) begun.push(pairs[next]);
    while (!begun.empty() && t[begun.top() + 1] < at) begun.pop();
    if (begun.empty()) {
      places.push_back({curve.size() - 1, false});
    } else if (t[begun.top() + 1] == t[begun.top()]) {
      places.push_back({begun.top() + 1, false});
    } else {
      places.push_back({begun.top(), true});
    }
  }
  return places;
}

double speed_between(const std::vector<timeline::SpeedPoint>& curve, std::size_t i, double at) {
  const double t0 = curve[i].t_s().get<double>();
  const double t1 = curve[i + 1].t_s().get<double>();
  const double s0 = curve[i].speed().get<double>();
  const double s1 = curve[i + 1].speed().get<double>();
  return s0 + (s1 - s0) * ((at - t0) / (t1 - t0));
}

// Sorted distinct cut times: the curve's points and the source's end, none past the end.
std::vector<double> boundaries_of(const std::vector<timeline::SpeedPoint>& curve, double source_s) {
  std::vector<double> kept;
  kept.reserve(curve.size() + 1);
  for (const auto& point : curve) kept.push_back(point.t_s().get<double>());
  kept.push_back(source_s);
  std::erase_if(kept, [&](double t) { return !(t <= source_s + 1e-09); });
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

// Pieces are the curve's tempo steps; a document whose times ask for more than this many (about seven hours
// of source at the usual piece length) is refused rather than left to run for hours or exhaust memory.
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
  std::vector<double> middles;
  for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
    const double seg_start = bounds[b];
    const double seg_end = bounds[b + 1];
    const double count = std::max(1.0, std::ceil((seg_end - seg_start) / sub_segment_s));
    const auto n = static_cast<long long>(count);
    const double step = (seg_end - seg_start) / static_cast<double>(n);
    for (long long j = 0; j < n; ++j) {
      const double start = seg_start + static_cast<double>(j) * step;
      const double end = start + step < seg_end ? start + step : seg_end;
      pieces.push_back(Piece{start, end, 0.0, 0.0});
      middles.push_back((start + end) / 2.0);
    }
  }
  if (pieces.empty()) return pieces;
  const auto places = places_of(curve, middles);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Piece& piece = pieces[i];
    const CurvePlace& place = places[i];
    const double length = piece.end - piece.start;
    if (!place.between) {
      piece.speed = curve[place.index].speed().get<double>();
      piece.played_s = length / piece.speed;
      continue;
    }
    piece.speed = speed_between(curve, place.index, middles[i]);
    const double from = speed_between(curve, place.index, piece.start);
    const double to = speed_between(curve, place.index, piece.end);
    piece.played_s = from == to ? length / from : length / (to - from) * std::log(to / from);
  }
  return pieces;
}

// The atempo stage factors of a speed above 0, as _atempo_chain_for_speed splits it.
std::vector<double> stage_factors(double speed) {
  std::vector<double> factors;
  if (speed > 2.0) {
    double rest = speed / 2.0;
    factors.push_back(2.0);
    for (; std::isfinite(rest) && rest > kAtempoMax; rest /= 2.0) factors.push_back(2.0);
    factors.push_back(rest);
  } else if (speed < 0.5) {
    double rest = speed * 2.0;
    factors.push_back(0.5);
    for (; rest < kAtempoMin; rest *= 2.0) factors.push_back(0.5);
    factors.push_back(rest);
  } else {
    factors.push_back(speed);
  }
  return factors;
}

// A tempo step of the one stretch: from `at_s` (seconds into the read range) on, the stretch runs at `speed`.
struct TempoStep {
  double at_s;
  double speed;
};

// The stretch takes a new tempo per window of about 20 ms of input, so steps closer than this cannot be
// heard apart: pieces starting within one such span become one step at their played-time average, which keeps
// the span's length. Ordinary curves (pieces of a quarter second) keep one step per piece.
constexpr double kMinStepS = 0.01;
// ffmpeg's command list costs it about 14 KB and some work per step; past this many steps the span grows
// with the range instead, keeping one child's memory near 60 MB whatever the clip's length.
constexpr double kMaxSteps = 4096.0;

std::vector<TempoStep> tempo_steps(const std::vector<Piece>& pieces) {
  const double span_s = pieces.back().end - pieces.front().start;
  const double min_step_s = std::max(kMinStepS, span_s / kMaxSteps);
  std::vector<TempoStep> steps;
  for (std::size_t i = 0; i < pieces.size();) {
    const double from = pieces[i].start;
    double source_s = 0.0;
    double played_s = 0.0;
    std::size_t j = i;
    for (; j < pieces.size() && (j == i || pieces[j].start < from + min_step_s); ++j) {
      source_s += pieces[j].end - pieces[j].start;
      played_s += pieces[j].played_s;
    }
    // A lone piece keeps its own speed exactly; a group plays its source in the pieces' summed time.
    const double speed = j == i + 1 || !(played_s > 0.0) ? pieces[i].speed : source_s / played_s;
    steps.push_back({from - pieces.front().start, speed});
    i = j;
  }
  return steps;
}

std::string tempo_text(double factor) { return pycompat::fixed(factor, 9); }

// One stretch for the whole range: atempo stages named r0, r1, ... that start at the first step's factors,
// and an asendcmd whose list sets every stage at each later step whose factors differ. Stages a step does
// not need run at 1.
std::string stretch_filters(const std::vector<TempoStep>& steps) {
  std::vector<std::vector<std::string>> factors;  // as written, so steps that print alike are one tempo
  std::size_t stages = 1;
  for (const TempoStep& step : steps) {
    factors.emplace_back();
    for (double f : stage_factors(step.speed)) factors.back().push_back(tempo_text(f));
    stages = std::max(stages, factors.back().size());
  }
  for (auto& f : factors) f.resize(stages, tempo_text(1.0));
  std::string commands;
  for (std::size_t i = 1; i < steps.size(); ++i) {
    if (factors[i] == factors[i - 1]) continue;
    if (!commands.empty()) commands += ";";
    commands += pycompat::fixed(steps[i].at_s, 6) + " ";
    for (std::size_t k = 0; k < stages; ++k) {
      commands += (k ? ",atempo@r" : "atempo@r") + std::to_string(k) + " tempo " + factors[i][k];
    }
  }
  std::string text = commands.empty() ? "" : "asendcmd=c='" + commands + "',";
  for (std::size_t k = 0; k < stages; ++k) {
    text += (k ? ",atempo@r" : "atempo@r") + std::to_string(k) + "=tempo=" + factors[0][k];
  }
  return text;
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

std::string _stereo_downmix_filter() {
  // In 32-bit float the resampler keeps its fixed matrix as it is; it scales the matrix down by the sum of
  // its coefficients only when it works in integer samples, so a 16-bit source would come out 7.7 dB
  // quieter than the same sound decoded to float.
  return "aresample=out_chlayout=stereo:out_sample_fmt=fltp";
}

std::vector<std::string> _clip_audio_filters(const timeline::Clip& clip, std::string_view uid,
                                             const std::optional<std::vector<std::string>>& input_args,
                                             bool include_speed) {
  // Stereo first: every route then downmixes by the same matrix, and effects and measurement hear what plays.
  std::vector<std::string> chain{_stereo_downmix_filter()};
  // The time-stretch comes next, so every effect and the measurement hear the clip at its playing speed.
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
  const CurvePlace place = places_of(curve, {t_s}).front();
  if (place.between) return speed_between(curve, place.index, t_s);
  return speed_of(curve[place.index]);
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
  const auto pieces = pieces_of(clip, curve, source_s, sub_segment_s);
  if (pieces.empty()) {
    throw RenderError("Ramped audio for clip '" + id_text(clip.id) +
                      "' has nothing to play: no speed ramp point lies within its source.");
  }
  double played_s = 0.0;
  for (const Piece& piece : pieces) {
    if (!(piece.speed > 0.0) || !std::isfinite(piece.speed) || !(piece.played_s >= 0.0)) {
      throw RenderError("Ramped audio for clip '" + id_text(clip.id) + "' cannot play at speed " +
                        pycompat::py_float_str(piece.speed) + "; every speed ramp point needs a speed above 0.");
    }
    played_s += piece.played_s;
  }
  // One child stretches the whole range: the sound runs on through every tempo step instead of starting
  // again at each, and lasts what the retimed picture of the same range lasts, to the sample. What the
  // source's sound does not reach is silence, so the file always has sound.
  const std::string chain = _continuous_sound_filter() + "," + stretch_filters(tempo_steps(pieces)) + "," +
                            _silence_to_length(played_s) + ",atrim=duration=" + _six_decimals(played_s);
  const std::string result_path =
      (fs::path(temp_dir) / ("clip_" + std::to_string(index) + "_audio.aac")).string();
  PartialOutput written(result_path);
  const ToolResult r = tools::run_ffmpeg(
      {"ffmpeg", "-y", "-ss", pycompat::fixed(in_s + pieces.front().start, 6), "-t",
       pycompat::fixed(pieces.back().end - pieces.front().start, 6), "-i", source_path, "-af", chain, "-vn", "-c:a",
       "aac", "-f", "mp4", result_path});
  if (!r.success()) {
    throw RenderError("Ramped audio failed for clip '" + id_text(clip.id) + "': " + r.error().value_or(""));
  }
  written.keep();
  return result_path;
}

}  // namespace kovtan::timeline_render
