#include "edit/visual_beats_view.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/json_text.h"
#include "common/services.h"
#include "edit/edit_common.h"

namespace kovtan::timeline_edit {
namespace {

double num(const Json& beat, const char* key) { return beat.at(key).get<double>(); }

std::optional<std::string> no_beats_reason(const ListedClip& l, const std::map<std::string, Json>& docs) {
  const timeline::Clip& clip = *l.clip;
  if (!is_asset_clip(clip)) return "generative clip — no visual source";
  if (l.track->kind != "video") return "audio-only track — no visual content";
  if (is_ramped(clip)) return "speed-ramped clip — visual beats not supported yet";
  const auto it = docs.find(clip.source_asset_id.dump());
  if (it == docs.end()) return "No asset found with id " + json_text::quoted_value_text(clip.source_asset_id);
  const Json& doc = it->second;
  if (doc.value("kind", Json(nullptr)) != "video") return "source asset is not a video — no visual beats";
  const auto beats = doc.find("visual_beats");
  if (beats == doc.end() || beats->is_null()) return "not analyzed yet";
  return std::nullopt;
}

Json beat_entries(const timeline::Clip& clip, const Json& beats) {
  const double in = clip_real(clip, clip.in_point_s, "in_point_s");
  const double clip_end = in + clip.source_duration_s().get<double>();
  std::vector<const Json*> kept;
  for (const Json& b : beats) {
    if (num(b, "end") > in && num(b, "start") < clip_end) kept.push_back(&b);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Json* a, const Json* b) { return num(*a, "start") < num(*b, "start"); });
  Json entries = Json::array();
  for (const Json* b : kept) {
    const double start = num(*b, "start"), end = num(*b, "end");
    Json entry = Json::object();
    entry["text"] = b->at("text");
    entry["start_s"] = _to_timeline_s(clip, std::max(start, in));
    entry["end_s"] = _to_timeline_s(clip, std::min(end, clip_end));
    entry["partially_excluded"] = start < in || end > clip_end;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

Json get_timeline_visual_beats(const timeline::Timeline& timeline) {
  const auto db = services::get_sync_db();
  const auto listed = view_clips(timeline, std::nullopt);
  const auto docs = fetch_view_assets(*db, listed, nullptr);
  Json clips = Json::array();
  for (const ListedClip& l : listed) {
    Json entry = view_entry_head(l);
    entry["has_visual_beats"] = false;
    entry["reason"] = nullptr;
    entry["beats"] = Json::array();
    if (auto reason = no_beats_reason(l, docs)) {
      entry["reason"] = *reason;
    } else {
      entry["has_visual_beats"] = true;
      entry["beats"] = beat_entries(*l.clip, docs.at(l.clip->source_asset_id.dump()).at("visual_beats"));
    }
    clips.push_back(std::move(entry));
  }
  return view_result(std::move(clips), "get_timeline_visual_beats");
}

}  // namespace kovtan::timeline_edit
