#include "edit/transcript_view.h"

#include <algorithm>
#include <vector>

#include "common/json_text.h"
#include "common/pycompat.h"
#include "common/services.h"
#include "edit/edit_common.h"
#include "edit/same_asset_seam.h"

namespace kovtan::timeline_edit {
namespace {

double num(const Json& word, const char* key) { return word.at(key).get<double>(); }

// The words whose start is at least `lo` and whose end is at most `hi`, stably sorted by start.
std::vector<const Json*> words_between(const Json& words, double lo, double hi) {
  std::vector<const Json*> kept;
  for (const Json& w : words) {
    if (num(w, "start") >= lo && num(w, "end") <= hi) kept.push_back(&w);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Json* a, const Json* b) { return num(*a, "start") < num(*b, "start"); });
  return kept;
}

Json transcript_entry(const char* type, const Json& text, double start_s, double end_s, const Json& speaker,
                      const Json& src_s) {
  Json entry = Json::object();
  entry["type"] = type;
  entry["text"] = text;
  entry["start_s"] = start_s;
  entry["end_s"] = end_s;
  entry["speaker_id"] = speaker;
  entry["src_s"] = src_s;
  return entry;
}

Json cut_record(const timeline::Clip& prev, const timeline::Clip& clip, const Json& words) {
  const Json& cut_start = prev.out_point_s;
  const double start = clip_real(prev, cut_start, "out_point_s");
  const Json& cut_end = clip_real(clip, clip.in_point_s, "in_point_s") > start ? clip.in_point_s : prev.out_point_s;
  const double end = clip_real(clip, cut_end, "in_point_s");
  const auto removed = words_between(words, start - REWRITE_SEAM_EPS_S, end + REWRITE_SEAM_EPS_S);
  const std::size_t each_end = REWRITE_CUT_WORDS_EACH_END;
  const bool truncated = removed.size() > 2 * each_end;
  Json shown = Json::array();
  for (std::size_t i = 0; i < removed.size(); ++i) {
    if (truncated && i >= each_end && i < removed.size() - each_end) continue;
    const Json& w = *removed[i];
    shown.push_back(Json{{"text", w.at("word")}, {"src_s", w.at("start")}, {"src_end_s", w.at("end")}});
  }
  const double speed = clip_real(clip, clip.speed, "speed");
  Json cut = Json::object();
  cut["prev_clip_id"] = prev.id;
  cut["src_start_s"] = cut_start;
  cut["src_end_s"] = cut_end;
  cut["duration_s"] = (end - start) / (speed == 0 ? 1.0 : speed);
  cut["words"] = std::move(shown);
  cut["word_count"] = removed.size();
  cut["truncated"] = truncated;
  return cut;
}

// Word and gap entries of the words inside the clip's source range.
Json transcript_entries(const timeline::Clip& clip, const Json& words) {
  const double in = clip_real(clip, clip.in_point_s, "in_point_s");
  const double clip_end = in + clip.source_duration_s().get<double>();
  Json entries = Json::array();
  Json cursor = clip.in_point_s;
  for (const Json* w : words_between(words, in, clip_end)) {
    const double start = num(*w, "start");
    const double at = cursor.get<double>();
    if (start - at >= MIN_GAP_S) {
      entries.push_back(transcript_entry("gap", "", _to_timeline_s(clip, at), _to_timeline_s(clip, start), nullptr, cursor));
    }
    const auto speaker = w->find("speaker_id");
    entries.push_back(transcript_entry("word", w->at("word"), _to_timeline_s(clip, start),
                                       _to_timeline_s(clip, num(*w, "end")),
                                       speaker == w->end() ? Json(nullptr) : *speaker, w->at("start")));
    cursor = w->at("end");
  }
  const double at = cursor.get<double>();
  if (clip_end - at >= MIN_GAP_S) {
    entries.push_back(transcript_entry("gap", "", _to_timeline_s(clip, at), _to_timeline_s(clip, clip_end), nullptr, cursor));
  }
  return entries;
}

// Why the clip has no listing before its document is read; nullopt when it may have one.
std::optional<std::string> early_reason(const timeline::Clip& clip, const std::map<std::string, Json>& docs) {
  if (!is_asset_clip(clip)) return "generative clip — no audio source";
  if (!pycompat::reads_as_false(clip.muted)) return "audio detached to its own track — see that clip's transcript instead";
  if (is_ramped(clip)) return "speed-ramped clip — text view not supported yet";
  if (!docs.count(clip.source_asset_id.dump()))
    return "No asset found with id " + json_text::quoted_value_text(clip.source_asset_id);
  return std::nullopt;
}

}  // namespace

Json get_timeline_transcript(const timeline::Timeline& timeline, const std::optional<std::string>& clip_id,
                             bool include_cuts) {
  const auto db = services::get_sync_db();
  const auto listed = view_clips(timeline, clip_id);
  const auto docs = fetch_view_assets(*db, listed, Json{{"transcript_words", 1}, {"speaker_names", 1}});
  Json clips = Json::array();
  for (const ListedClip& l : listed) {
    const timeline::Clip& clip = *l.clip;
    Json entry = view_entry_head(l);
    entry["has_transcript"] = false;
    entry["reason"] = nullptr;
    entry["entries"] = Json::array();
    if (auto reason = early_reason(clip, docs)) {
      entry["reason"] = *reason;
      clips.push_back(std::move(entry));
      continue;
    }
    const Json& doc = docs.at(clip.source_asset_id.dump());
    entry["asset_id"] = clip.source_asset_id;
    const auto names = doc.find("speaker_names");
    entry["speaker_names"] = pycompat::py_or(names == doc.end() ? Json() : *names, Json::object());
    const auto words = doc.find("transcript_words");
    if (words == doc.end() || words->is_null()) {
      entry["reason"] = "not analyzed yet";
      clips.push_back(std::move(entry));
      continue;
    }
    if (include_cuts) {
      if (const timeline::Clip* prev = rewrite_seam_before(*l.track, clip)) entry["cut_before"] = cut_record(*prev, clip, *words);
    }
    entry["entries"] = transcript_entries(clip, *words);
    entry["has_transcript"] = true;
    clips.push_back(std::move(entry));
  }
  return view_result(std::move(clips), "get_timeline_transcript");
}

}  // namespace kovtan::timeline_edit
