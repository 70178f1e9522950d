#include "timeline/timeline_doc.h"

#include <array>

#include "common/json_text.h"
#include "common/pycompat.h"
#include "timeline/errors.h"
#include "timeline/field_values.h"

namespace kovtan::timeline {
namespace {

// One field of a record in declaration order: either a plain document value or a nested one (transitions,
// clips, tracks) that the conversion builds itself.
template <class Record, class Nested>
struct Field {
  const char* name;
  Json Record::*value;
  Nested Record::*nested;
};

using ClipField = Field<Clip, TransitionField>;
using TrackField = Field<Track, std::vector<Clip>>;
using TimelineField = Field<Timeline, std::vector<Track>>;

constexpr std::array kClipFields{
    ClipField{"id", &Clip::id, nullptr},
    ClipField{"source_asset_id", &Clip::source_asset_id, nullptr},
    ClipField{"source_kind", &Clip::source_kind, nullptr},
    ClipField{"in_point_s", &Clip::in_point_s, nullptr},
    ClipField{"out_point_s", &Clip::out_point_s, nullptr},
    ClipField{"timeline_start_s", &Clip::timeline_start_s, nullptr},
    ClipField{"speed", &Clip::speed, nullptr},
    ClipField{"muted", &Clip::muted, nullptr},
    ClipField{"speed_curve", &Clip::speed_curve, nullptr},
    ClipField{"transition_in", nullptr, &Clip::transition_in},
    ClipField{"transition_out", nullptr, &Clip::transition_out},
    ClipField{"audio_transition_in", nullptr, &Clip::audio_transition_in},
    ClipField{"audio_transition_out", nullptr, &Clip::audio_transition_out},
    ClipField{"color_grade_curve", &Clip::color_grade_curve, nullptr},
    ClipField{"mask", &Clip::mask, nullptr},
    ClipField{"color_wheels", &Clip::color_wheels, nullptr},
    ClipField{"hsl_secondary", &Clip::hsl_secondary, nullptr},
    ClipField{"chroma_key", &Clip::chroma_key, nullptr},
    ClipField{"rgb_curves", &Clip::rgb_curves, nullptr},
    ClipField{"effects", &Clip::effects, nullptr},
    ClipField{"keyframes", &Clip::keyframes, nullptr},
    ClipField{"generator", &Clip::generator, nullptr},
    ClipField{"linked_clip_id", &Clip::linked_clip_id, nullptr},
    ClipField{"link_broken", &Clip::link_broken, nullptr},
    ClipField{"group_id", &Clip::group_id, nullptr},
};

constexpr std::array kTrackFields{
    TrackField{"id", &Track::id, nullptr},
    TrackField{"kind", &Track::kind, nullptr},
    TrackField{"index", &Track::index, nullptr},
    TrackField{"name", &Track::name, nullptr},
    TrackField{"muted", &Track::muted, nullptr},
    TrackField{"hidden", &Track::hidden, nullptr},
    TrackField{"locked", &Track::locked, nullptr},
    TrackField{"clips", nullptr, &Track::clips},
    TrackField{"effects", &Track::effects, nullptr},
    TrackField{"eq_automation", &Track::eq_automation, nullptr},
};

constexpr std::array kTimelineFields{
    TimelineField{"id", &Timeline::id, nullptr},
    TimelineField{"job_id", &Timeline::job_id, nullptr},
    TimelineField{"project_id", &Timeline::project_id, nullptr},
    TimelineField{"purpose", &Timeline::purpose, nullptr},
    TimelineField{"fps", &Timeline::fps, nullptr},
    TimelineField{"width", &Timeline::width, nullptr},
    TimelineField{"height", &Timeline::height, nullptr},
    TimelineField{"tracks", nullptr, &Timeline::tracks},
    TimelineField{"revision", &Timeline::revision, nullptr},
    TimelineField{"history_position", &Timeline::history_position, nullptr},
    TimelineField{"head_commit_id", &Timeline::head_commit_id, nullptr},
    TimelineField{"branch", &Timeline::branch, nullptr},
    TimelineField{"markers", &Timeline::markers, nullptr},
    TimelineField{"created_at", &Timeline::created_at, nullptr},
    TimelineField{"updated_at", &Timeline::updated_at, nullptr},
};

const char* kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "true or false";
    case Json::value_t::string:
      return "text";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "a map";
    default:
      return "a number";
  }
}

void require_map(const Json& value, const char* subject) {
  if (!value.is_object()) {
    throw WrongKindError(std::string(subject) + " is " + kind_name(value) + ", not a map.");
  }
}

// Copies every plain field the map names; keys that are not field names are never looked at.
template <class Record, class Nested, std::size_t N>
void take_values(Record& record, const Json& raw, const std::array<Field<Record, Nested>, N>& fields) {
  for (const auto& field : fields) {
    if (field.value == nullptr) continue;
    auto it = raw.find(field.name);
    if (it != raw.end()) record.*(field.value) = *it;
  }
}

// The elements of a list-of-maps value; a value that does not count as set gives none.
template <class Element>
std::vector<Element> convert_list(const Json& raw, const char* key, const char* element_name,
                                  Element (*convert)(const Json&)) {
  std::vector<Element> out;
  auto it = raw.find(key);
  if (it == raw.end() || pycompat::reads_as_false(*it)) return out;
  if (!it->is_array()) {
    throw WrongKindError(std::string("\"") + key + "\" in the timeline document is " + kind_name(*it) +
                         ", not a list of " + element_name + " maps.");
  }
  out.reserve(it->size());
  for (const auto& element : *it) out.push_back(convert(element));
  return out;
}

TransitionField transition_from(const Json& value, const Json& clip_id, const char* key) {
  if (pycompat::reads_as_false(value)) return TransitionField::kept(value);
  if (!value.is_object()) {
    throw WrongKindError(clip_owner(clip_id) + " has \"" + key + "\" set to " + json_text::quoted_value_text(value) +
                         ", which is not a transition map.");
  }
  Transition transition;
  if (auto kind = value.find("kind"); kind != value.end()) transition.kind = *kind;
  if (auto duration = value.find("duration_s"); duration != value.end()) transition.duration_s = *duration;
  return transition;
}

Json transition_to_dict(const TransitionField& field) {
  if (!field) return field.unset_value();
  Json out = Json::object();
  out["kind"] = field->kind;
  out["duration_s"] = field->duration_s;
  return out;
}

Json clips_to_list(const std::vector<Clip>& clips) {
  Json out = Json::array();
  for (const auto& clip : clips) out.push_back(_clip_to_dict(clip));
  return out;
}

}  // namespace

Clip _clip_from_dict(const Json& raw) {
  require_map(raw, "A clip in the timeline document");
  Clip clip;
  take_values(clip, raw, kClipFields);
  for (const auto& field : kClipFields) {
    if (field.nested == nullptr) continue;
    auto it = raw.find(field.name);
    if (it != raw.end()) clip.*(field.nested) = transition_from(*it, clip.id, field.name);
  }
  return clip;
}

Track _track_from_dict(const Json& raw) {
  require_map(raw, "A track in the timeline document");
  Track track;
  take_values(track, raw, kTrackFields);
  track.clips = convert_list<Clip>(raw, "clips", "clip", &_clip_from_dict);
  return track;
}

Json _clip_to_dict(const Clip& clip) {
  Json out = Json::object();
  for (const auto& field : kClipFields) {
    out[field.name] = field.value ? clip.*(field.value) : transition_to_dict(clip.*(field.nested));
  }
  return out;
}

Json _track_to_dict(const Track& track) {
  Json out = Json::object();
  for (const auto& field : kTrackFields) {
    out[field.name] = field.value ? track.*(field.value) : clips_to_list(track.*(field.nested));
  }
  return out;
}

std::optional<Timeline> Timeline::from_doc(const Json& doc) {
  if (doc.is_null()) return std::nullopt;
  require_map(doc, "The timeline document");
  auto id = doc.find("_id");
  if (id == doc.end()) throw MissingKeyError("The timeline document has no \"_id\".");
  Timeline timeline;
  take_values(timeline, doc, kTimelineFields);
  timeline.id = *id;  // "_id" wins over any "id" the document carries
  timeline.tracks = convert_list<Track>(doc, "tracks", "track", &_track_from_dict);
  return timeline;
}

Json Timeline::to_doc() const {
  Json out = Json::object();
  for (const auto& field : kTimelineFields) {
    if (field.value == &Timeline::id) continue;
    if (field.value) {
      out[field.name] = this->*(field.value);
    } else {
      Json tracks = Json::array();
      for (const auto& track : this->*(field.nested)) tracks.push_back(_track_to_dict(track));
      out[field.name] = std::move(tracks);
    }
  }
  out["_id"] = id;
  return out;
}

}  // namespace kovtan::timeline
