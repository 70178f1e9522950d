#include "edit/edit_common.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <vector>

#include "common/errors.h"
#include "common/pycompat.h"
#include "timeline/field_values.h"

namespace kovtan::timeline_edit {
namespace {

[[noreturn]] void zero_speed(const timeline::Clip& clip) {
  throw std::domain_error(timeline::clip_owner(clip.id) +
                          " plays at speed 0, so its source times have no place on the timeline.");
}

struct RampPoint {
  double t_s, speed;
};

}  // namespace

std::pair<const timeline::Track*, const timeline::Clip*> _find_clip_in_timeline(const timeline::Timeline& timeline,
                                                                               const std::string& clip_id) {
  const Json wanted = clip_id;
  for (const auto& track : timeline.tracks) {
    for (const auto& clip : track.clips) {
      if (clip.id == wanted) return {&track, &clip};
    }
  }
  throw RenderError("No clip found with id " + quoted_text(clip_id));
}

std::string quoted_text(const std::string& text) { return pycompat::py_repr(text); }

Json failure_record(const std::string& error, const std::string& operation) {
  Json record = Json::object();
  record["success"] = false;
  record["error"] = error;
  record["operation"] = operation;
  return record;
}

bool is_asset_clip(const timeline::Clip& clip) {
  return clip.source_kind == "asset" && !pycompat::reads_as_false(clip.source_asset_id);
}

bool is_ramped(const timeline::Clip& clip) { return !pycompat::reads_as_false(clip.speed_curve); }

double clip_real(const timeline::Clip& clip, const Json& value, const char* field) {
  return timeline::real_of(value, clip.id, field);
}

double _to_timeline_s(const timeline::Clip& clip, double source_s) {
  const double speed = clip_real(clip, clip.speed, "speed");
  if (speed == 0) zero_speed(clip);
  return clip_real(clip, clip.timeline_start_s, "timeline_start_s") +
         (source_s - clip_real(clip, clip.in_point_s, "in_point_s")) / speed;
}

double ramped_timeline_s(const timeline::Clip& clip, double source_s) {
  std::vector<RampPoint> points;
  for (const auto& p : clip.speed_points()) {
    points.push_back({clip_real(clip, p.t_s(), "t_s"), clip_real(clip, p.speed(), "speed")});
  }
  const double start = clip_real(clip, clip.timeline_start_s, "timeline_start_s");
  if (points.empty()) return _to_timeline_s(clip, source_s);
  const double t = source_s - clip_real(clip, clip.in_point_s, "in_point_s");
  // Time spent from a to source time `to` inside segment a -> b (the speed linear in source time).
  auto within = [&](const RampPoint& a, const RampPoint& b, double to) {
    if (a.speed == b.speed) {
      if (a.speed == 0) zero_speed(clip);
      return (to - a.t_s) / a.speed;
    }
    const double dt = b.t_s - a.t_s, ds = b.speed - a.speed;
    const double speed_now = a.speed + ds * (to - a.t_s) / dt;
    if (a.speed == 0 || !(speed_now / a.speed > 0)) zero_speed(clip);
    return dt / ds * std::log(speed_now / a.speed);
  };
  double prefix = 0.0;
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    if (t < points[k + 1].t_s) return start + prefix + within(points[k], points[k + 1], t);
    prefix += within(points[k], points[k + 1], points[k + 1].t_s);
  }
  const RampPoint& last = points.back();
  if (last.speed == 0) zero_speed(clip);
  return start + prefix + (t - last.t_s) / last.speed;
}

std::vector<ListedClip> view_clips(const timeline::Timeline& timeline, const std::optional<std::string>& clip_id) {
  std::vector<ListedClip> listed;
  for (const auto& track : timeline.tracks) {
    if (track.kind != "video" && track.kind != "audio") continue;
    for (const auto& clip : track.clips) {
      if (clip_id && clip.id != Json(*clip_id)) continue;
      listed.push_back({&track, &clip});
    }
  }
  std::vector<std::pair<double, ListedClip>> keyed;
  keyed.reserve(listed.size());
  for (const auto& l : listed) keyed.emplace_back(clip_real(*l.clip, l.clip->timeline_start_s, "timeline_start_s"), l);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) listed[i] = keyed[i].second;
  return listed;
}

std::map<std::string, Json> fetch_view_assets(const services::DocumentDatabase& db,
                                              const std::vector<ListedClip>& clips, const Json& projection) {
  Json ids = Json::array();
  std::set<std::string> seen;
  for (const auto& l : clips) {
    if (!is_asset_clip(*l.clip)) continue;
    if (seen.insert(l.clip->source_asset_id.dump()).second) ids.push_back(l.clip->source_asset_id);
  }
  std::map<std::string, Json> docs;
  if (ids.empty()) return docs;
  for (Json& doc : db.collection("assets").find(Json{{"_id", Json{{"$in", ids}}}}, projection)) {
    const std::string key = doc.at("_id").dump();
    docs.emplace(key, std::move(doc));
  }
  return docs;
}

Json view_entry_head(const ListedClip& listed) {
  Json entry = Json::object();
  entry["clip_id"] = listed.clip->id;
  entry["track_id"] = listed.track->id;
  entry["track_kind"] = listed.track->kind;
  entry["track_index"] = listed.track->index;
  return entry;
}

Json view_result(Json clips, const std::string& operation) {
  Json result = Json::object();
  result["success"] = true;
  result["clips"] = std::move(clips);
  result["operation"] = operation;
  return result;
}

}  // namespace kovtan::timeline_edit
