#include "edit/speech_ducking.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "audio/descriptor_numbers.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "common/json_text.h"
#include "common/pycompat.h"
#include "common/services.h"
#include "edit/edit_common.h"
#include "edit/edit_components.h"
#include "media_tools/ffmpeg_runner.h"
#include "media_tools/transcription_provider.h"
#include "render/arg_text.h"
#include "render/clip_sources.h"

namespace kovtan::timeline_edit {
namespace {

constexpr const char* kOperation = "duck_track_to_speech";

std::string t3(double x) { return audio::fixed(x, 3); }

struct Clause {
  std::string condition, value;
};

std::string between(double a, double b) { return "between(t," + t3(a) + "," + t3(b) + ")"; }

// A ramp shorter than the expression can write would divide by 0.000.
bool writable_ramp(double length) { return length > 0 && t3(length) != "0.000"; }

std::string ramped_expression(const std::vector<Span>& spans, const std::string& g, double attack_s,
                              double release_s) {
  std::vector<Clause> clauses;
  for (const auto& [s, e] : spans) {
    const double d = std::max(e - s, 1e-06);
    const double a = std::min(attack_s, d / 2);
    const double r = std::min(release_s, d / 2);
    const double ae = s + a, rs = e - r;
    if (writable_ramp(a)) {
      clauses.push_back({between(s, ae), "(1.0+(" + g + "-1.0)*(t-" + t3(s) + ")/" + t3(a) + ")"});
    }
    if (writable_ramp(r)) {
      clauses.push_back({between(rs, e), "(" + g + "+(1.0-(" + g + "))*(t-" + t3(rs) + ")/" + t3(r) + ")"});
    }
    clauses.push_back({between(ae, rs), g});
  }
  std::string expr = "1.0";
  for (auto it = clauses.rbegin(); it != clauses.rend(); ++it) {
    expr = "if(" + it->condition + "," + it->value + "," + expr + ")";
  }
  return expr;
}

const timeline::Track* audio_track_at(const timeline::Timeline& timeline, long long index) {
  for (const auto& track : timeline.tracks) {
    if (track.kind == "audio" && track.index.is_number() && track.index == Json(index)) return &track;
  }
  return nullptr;
}

// Source-second words of one clip (absolute seconds of the source file), or a failure message.
struct ClipWords {
  std::vector<Span> words;
  std::optional<std::string> failure;
};

ClipWords words_of_clip(const timeline::Clip& clip, std::size_t position, const std::string& source_path,
                        const edit_components::CachedWordsFn& cached_words,
                        llm_providers::TranscriptionProvider& provider, const std::string& folder) {
  const double in = clip_real(clip, clip.in_point_s, "in_point_s");
  const double duration = clip.source_duration_s().get<double>();
  const double clip_end = in + duration;
  ClipWords out;
  if (const std::optional<Json> cached = cached_words(source_path)) {
    for (const Json& word : *cached) {
      const double start = word.at("start").get<double>(), end = word.at("end").get<double>();
      if (start >= in && end <= clip_end) out.words.emplace_back(start, end);
    }
    return out;
  }
  const std::string audio_path = folder + "/dialogue_" + std::to_string(position) + ".mp3";
  const ToolResult extracted =
      tools::run_ffmpeg({"ffmpeg", "-y", "-ss", pycompat::py_float_str(in), "-t", pycompat::py_float_str(duration),
                         "-i", source_path, "-vn", "-c:a", "mp3", audio_path});
  if (!extracted.success()) {
    out.failure = "Audio extraction failed for clip " + json_text::quoted_value_text(clip.id) + ": " +
                  extracted.error().value_or("");
    return out;
  }
  const llm_providers::Transcription answer = provider.transcribe(audio_path, std::nullopt, true);
  if (!answer.success) {
    out.failure = "Transcription failed for clip " + json_text::quoted_value_text(clip.id) + ": " + answer.error;
    return out;
  }
  for (const auto& word : answer.words) out.words.emplace_back(in + word.start, in + word.end);
  return out;
}

// Timeline seconds of a source second of the clip: through its speed curve when it has one, as the render
// places its frames, else at its constant speed.
double on_timeline(const timeline::Clip& clip, double source_s) {
  return is_ramped(clip) ? ramped_timeline_s(clip, source_s) : _to_timeline_s(clip, source_s);
}

}  // namespace

std::vector<Span> _merge_words_into_speech_spans(const std::vector<Span>& words, double pad_s, double gap_merge_s) {
  if (words.empty()) return {};
  std::vector<Span> padded;
  padded.reserve(words.size());
  for (const auto& [start, end] : words) padded.emplace_back(std::max(0.0, start - pad_s), end + pad_s);
  std::stable_sort(padded.begin(), padded.end());
  std::vector<Span> spans = {padded.front()};
  for (std::size_t i = 1; i < padded.size(); ++i) {
    Span& current = spans.back();
    if (padded[i].first <= current.second + gap_merge_s) {
      current.second = std::max(current.second, padded[i].second);
    } else {
      spans.push_back(padded[i]);
    }
  }
  return spans;
}

std::string _build_ducking_volume_filter(const std::vector<Span>& speech_spans, double duck_gain, double attack_s,
                                         double release_s) {
  if (speech_spans.empty()) return "volume=1.0";
  const std::string g = pycompat::py_float_str(duck_gain);
  std::string expr;
  if (attack_s <= 0 && release_s <= 0) {
    std::string sum;
    for (const auto& [s, e] : speech_spans) sum += (sum.empty() ? "" : "+") + between(s, e);
    expr = "if(" + sum + "," + g + ",1.0)";
  } else {
    expr = ramped_expression(speech_spans, g, attack_s, release_s);
  }
  return timeline_render::escape_commas("volume=eval=frame:volume=" + expr);
}

ToolResult duck_track_to_speech(const timeline::Timeline& timeline, long long music_track_index,
                                long long dialogue_track_index, double duck_db, double pad_s,
                                const std::optional<std::string>& api_key) {
  const auto db = services::get_sync_db();
  if (!llm_providers::transcription_provider_available()) {
    throw llm_providers::ProviderUnavailable(llm_providers::NO_PROVIDER_MESSAGE);
  }
  const timeline::Track* dialogue = audio_track_at(timeline, dialogue_track_index);
  if (!dialogue || dialogue->clips.empty()) {
    return ToolResult::failure("No audio track at index " + std::to_string(dialogue_track_index) + " with clips",
                               kOperation);
  }
  const timeline::Track* music = audio_track_at(timeline, music_track_index);
  if (!music) return ToolResult::failure("No audio track at index " + std::to_string(music_track_index), kOperation);
  const auto cached_words = edit_components::bind_transcript_index();
  const auto provider = llm_providers::get_transcription_provider(api_key);

  std::vector<Span> words;
  {
    const fsutil::ScopedDir folder("zq_duck_transcribe_");
    for (std::size_t i = 0; i < dialogue->clips.size(); ++i) {
      const timeline::Clip& clip = dialogue->clips[i];
      std::string source_path;
      try {
        source_path = timeline_render::_clip_source_path(clip, *db);
      } catch (const RenderError& e) {
        return ToolResult::failure(e.what(), kOperation);
      }
      const ClipWords clip_words = words_of_clip(clip, i, source_path, cached_words, *provider, folder.path());
      if (clip_words.failure) return ToolResult::failure(*clip_words.failure, kOperation);
      for (const auto& [start, end] : clip_words.words) {
        words.emplace_back(on_timeline(clip, start), on_timeline(clip, end));
      }
    }
  }
  const std::vector<Span> spans = _merge_words_into_speech_spans(words, pad_s);
  const std::string filter = _build_ducking_volume_filter(spans, std::pow(10.0, duck_db / 20));
  Json effects = Json::array();
  if (music->effects.is_array()) effects = music->effects;
  effects.push_back(Json{{"filter", filter}});

  ToolResult result = ToolResult::ok();
  result.set_operation(kOperation);
  result.set("speech_span_count", spans.size());
  result.set("filter", filter);
  result.set("music_track_index", music_track_index);
  result.set("new_music_track_effects", std::move(effects));
  return result;
}

}  // namespace kovtan::timeline_edit
