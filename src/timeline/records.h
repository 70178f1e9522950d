// The timeline model: Timeline holds Tracks, a Track holds Clips, a Clip carries Transitions and a speed
// ramp of SpeedPoints. Plain values that check nothing: every field holds what it was given, numbers keep
// their kind (an integer stays an integer, which the content hash and later ffmpeg arguments depend on),
// and a value of the wrong kind fails only where a reader uses it. Fields are in document order; make a
// record with designated initialisers (`Clip{.id = "c1", .speed = 2}`); omitted fields take their defaults,
// ids and timestamps made fresh at that moment.
// Thread-safety: built once, then only read; concurrent reads need no lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "timeline/ids.h"

namespace kovtan::timeline {

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.ffffff" (no zone marker), from the process clock.
std::string utc_timestamp_now();

// One transition at a clip boundary.
struct Transition {
  Json kind = "crossfade";  // text; the join treats "cut" as no transition
  Json duration_s = 0.5;

  bool operator==(const Transition&) const = default;
};

// A clip's transition slot: absent, a Transition, or a document value that does not count as set ({},
// false, 0, "") kept exactly as it came so the document form survives a round trip. Only a held Transition
// counts as a transition: `if (clip.transition_out) use(clip.transition_out->duration_s);`
class TransitionField {
 public:
  TransitionField() = default;
  // Implicit, so `clip.transition_in = Transition{...}` reads naturally.
  TransitionField(Transition transition) : transition_(std::move(transition)) {}  // NOLINT
  static TransitionField kept(Json unset_value);

  bool has_value() const { return transition_.has_value(); }
  explicit operator bool() const { return has_value(); }
  // Throws std::bad_optional_access when no Transition is held.
  const Transition& operator*() const { return transition_.value(); }
  const Transition* operator->() const { return &transition_.value(); }
  // The kept document value; null when absent or when a Transition is held.
  const Json& unset_value() const { return unset_; }

  bool operator==(const TransitionField&) const = default;

 private:
  std::optional<Transition> transition_;
  Json unset_;
};

// One point of a speed ramp: the document's map with every key it had. "t_s" is source seconds from the
// clip's in point, "speed" the playback rate there; the speed changes linearly between neighbouring points.
struct SpeedPoint {
  Json map = Json::object();

  // Throw MissingKeyError when the key is absent (WrongKindError when `map` is not a map).
  const Json& t_s() const;
  const Json& speed() const;

  bool operator==(const SpeedPoint&) const = default;
};

// Arguments of Clip::content_hash, named as the callers pass them.
struct ContentHashArgs {
  Json width{};  // output pixels, integer
  Json height{};
  Json fps{};  // integer or real, as the caller holds it
  std::optional<std::string> asset_content_key{};
  bool include_timeline_position = false;
  std::optional<std::string> base_hash{};  // an empty text still counts as given
};

// One piece of media or one generated layer on a track.
struct Clip {
  Json id = _new_id();
  Json source_asset_id = nullptr;
  Json source_kind = "asset";  // "asset", "text", "shape", "react_scene", "tracking_data", ...
  Json in_point_s = 0.0;       // source seconds
  Json out_point_s = 0.0;
  Json timeline_start_s = 0.0;
  Json speed = 1.0;  // used when speed_curve is absent or empty
  Json muted = false;
  Json speed_curve = nullptr;  // list of SpeedPoint maps, or null
  TransitionField transition_in{};
  TransitionField transition_out{};
  TransitionField audio_transition_in{};
  TransitionField audio_transition_out{};
  Json color_grade_curve = nullptr;  // list of grade point maps
  Json mask = nullptr;
  Json color_wheels = nullptr;
  Json hsl_secondary = nullptr;
  Json chroma_key = nullptr;
  Json rgb_curves = nullptr;
  Json effects = Json::array();  // EffectEntry maps: "kind", "tag", "filter", "params"
  Json keyframes = nullptr;
  Json generator = nullptr;
  Json linked_clip_id = nullptr;
  Json link_broken = false;
  Json group_id = nullptr;

  // Source seconds used: out - in when above 0 (an integer when both are integers), else the real 0.0.
  Json source_duration_s() const;
  // Seconds on the timeline after the constant speed or the speed ramp. Throws RenderError naming the clip
  // when a ramp passes through zero or changes sign, MissingKeyError / WrongKindError for a malformed ramp.
  double timeline_duration_s() const;
  double timeline_end_s() const;
  // The ramp's points in stored order; empty when speed_curve is absent or empty. Throws MissingKeyError
  // when a point lacks "t_s" or "speed", WrongKindError when the curve is not a list of maps.
  std::vector<SpeedPoint> speed_points() const;

  // SHA-256 (64 lower-case hex digits) of the render-relevant fields, the key of cached segments shared with
  // other renderers: reproduced byte for byte from content_hash_text.
  std::string content_hash(const ContentHashArgs& args) const;
  std::string content_hash_text(const ContentHashArgs& args) const;

  bool operator==(const Clip&) const = default;
};

// One lane of the timeline.
struct Track {
  Json id = _new_id();
  Json kind = "video";  // "video", "overlay", "audio"
  Json index = 0;       // stacking order of picture tracks
  Json name = "";
  Json muted = false;
  Json hidden = false;  // hidden tracks are left out of the render
  Json locked = false;
  std::vector<Clip> clips{};  // document order, never sorted
  Json effects = Json::array();
  Json eq_automation = Json::array();

  bool operator==(const Track&) const = default;
};

// The whole edit.
struct Timeline {
  Json id = _new_id();  // the document's "_id"
  Json job_id = "";
  Json project_id = nullptr;
  Json purpose = "edit";
  Json fps = 30;
  Json width = 1920;
  Json height = 1080;
  std::vector<Track> tracks{};
  Json revision = 0;
  Json history_position = nullptr;
  Json head_commit_id = nullptr;
  Json branch = "main";
  Json markers = Json::array();
  Json created_at = utc_timestamp_now();
  Json updated_at = utc_timestamp_now();

  // The latest timeline_end_s of any clip on any track (hidden, muted and audio tracks included); 0.0
  // without clips. Fails as Clip::timeline_duration_s does.
  double duration_s() const;

  // The records of a timeline document; nullopt for a null document. Unknown keys are dropped, missing
  // fields defaulted, values kept as they are. Throws MissingKeyError without "_id", WrongKindError for a
  // document, track, clip or transition of the wrong shape. The input is never changed.
  static std::optional<Timeline> from_doc(const Json& doc);
  // The document form: fields in order with "id" moved to "_id" as the last key. Shares nothing with *this.
  Json to_doc() const;

  bool operator==(const Timeline&) const = default;
};

}  // namespace kovtan::timeline
