// Reading timeline documents into records and writing them back: what is kept, dropped, defaulted and
// refused, and that a document survives the round trip with its number kinds.
#include "timeline/timeline_doc.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "common/clock.h"
#include "common/json.h"
#include "timeline/errors.h"
#include "timeline/records.h"

namespace kovtan::timeline {
namespace {

Timeline load(std::string_view text) {
  auto timeline = Timeline::from_doc(json::parse_strict(text));
  EXPECT_TRUE(timeline.has_value());
  return timeline.value_or(Timeline{});
}

Clip load_clip(std::string_view clip_text) {
  const auto timeline = load(std::string(R"({"_id": "tl", "tracks": [{"id": "v", "clips": [)") +
                             std::string(clip_text) + "]}]}");
  return timeline.tracks.at(0).clips.at(0);
}

TEST(TimelineDoc, NullDocumentGivesNoTimeline) { EXPECT_FALSE(Timeline::from_doc(nullptr).has_value()); }

TEST(TimelineDoc, DocumentWithOnlyIdTakesEveryDefault) {
  auto previous = set_clock(std::make_shared<ManualClock>(1700000000.5));
  const Timeline loaded = load(R"({"_id": "tl-1"})");
  const Timeline made{.id = "tl-1"};
  set_clock(previous);
  EXPECT_EQ(loaded, made);
  EXPECT_EQ(json::dumps(loaded.to_doc()), json::dumps(made.to_doc()));
  EXPECT_EQ(loaded.created_at, "2023-11-14T22:13:20.500000");
}

TEST(TimelineDoc, UnderscoreIdWinsAndKeepsItsKind) {
  EXPECT_EQ(load(R"({"id": "old", "_id": "new"})").id, "new");
  const Timeline numbered = load(R"({"_id": 7})");
  EXPECT_TRUE(numbered.id.is_number_integer());
  EXPECT_EQ(json::dumps(numbered.to_doc().back()), "7");
}

TEST(TimelineDoc, UnsetTrackAndClipListsAreEmpty) {
  for (const char* value : {"null", "false", "[]", "{}", "0", "\"\""}) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(load(std::string(R"({"_id": "t", "tracks": )") + value + "}").tracks.empty());
    const auto with_track = load(std::string(R"({"_id": "t", "tracks": [{"clips": )") + value + "}]}");
    ASSERT_EQ(with_track.tracks.size(), 1u);
    EXPECT_TRUE(with_track.tracks[0].clips.empty());
  }
}

TEST(TimelineDoc, TransitionValues) {
  struct Case {
    const char* value;
    bool is_transition;
    const char* written_back;  // the slot's document form after the round trip
  };
  const Case cases[] = {
      {R"({"kind": "wipe_left", "duration_s": 1, "extra": 2})", true,
       R"({"kind": "wipe_left", "duration_s": 1})"},
      {R"({"duration_s": 2.0})", true, R"({"kind": "crossfade", "duration_s": 2.0})"},
      {R"({"other": 1})", true, R"({"kind": "crossfade", "duration_s": 0.5})"},
      {"{}", false, "{}"},
      {"null", false, "null"},
      {"false", false, "false"},
      {"0", false, "0"},
  };
  for (const auto& c : cases) {
    for (const char* key :
         {"transition_in", "transition_out", "audio_transition_in", "audio_transition_out"}) {
      SCOPED_TRACE(std::string(key) + " = " + c.value);
      const Clip clip = load_clip(std::string(R"({"id": "c", ")") + key + "\": " + c.value + "}");
      const Json doc = _clip_to_dict(clip);
      EXPECT_EQ(json::dumps(doc.at(key)), c.written_back);
      const TransitionField& slot = key == std::string("transition_in")         ? clip.transition_in
                                    : key == std::string("transition_out")      ? clip.transition_out
                                    : key == std::string("audio_transition_in") ? clip.audio_transition_in
                                                                                : clip.audio_transition_out;
      EXPECT_EQ(static_cast<bool>(slot), c.is_transition);
      EXPECT_EQ(_clip_from_dict(doc), clip);
    }
  }
}

TEST(TimelineDoc, NullEffectsStayAbsentWhileMissingEffectsDefault) {
  EXPECT_TRUE(load_clip(R"({"effects": null})").effects.is_null());
  EXPECT_EQ(load_clip("{}").effects, Json::array());
}

TEST(TimelineDoc, TrackWithOnlyUnderscoreIdGetsAFreshId) {
  const auto timeline = load(R"({"_id": "t", "tracks": [{"_id": "mongo-style"}]})");
  const auto id = timeline.tracks.at(0).id.get<std::string>();
  EXPECT_NE(id, "mongo-style");
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f-]{36}$"))) << id;
}

// Unknown keys vanish at every record level, nested element values keep every key they had, numbers keep
// their kind, and the written document has its fields in declaration order with "_id" last.
TEST(TimelineDoc, DocumentIsRewrittenInFieldOrder) {
  const char* input = R"({"zzz": 1, "updated_at": "u", "created_at": "c", "_id": "tl", "id": "ignored",
    "fps": 29.97, "width": 1280, "height": 720, "revision": 3, "markers": [{"at": 1, "odd": true}],
    "tracks": [{"kind": "audio", "stray": 0, "id": "a1", "index": 2, "hidden": true,
      "eq_automation": [{"t_s": 0, "bands": [], "more": "x"}],
      "clips": [{"out_point_s": 4, "id": "c1", "in_point_s": 1.5, "unknown": {"a": 1},
        "speed_curve": [{"t_s": 0, "speed": 1, "ease": "in"}], "keyframes": [{"t": 0, "x": 1.0, "new": 1}],
        "generator": {"text": "hi", "future_key": [1, 2]},
        "transition_out": {"kind": "cut", "duration_s": 0, "note": "x"}}]}]})";
  const Timeline timeline = load(input);
  EXPECT_EQ(
      json::dumps(timeline.to_doc()),
      R"({"job_id": "", "project_id": null, "purpose": "edit", "fps": 29.97, "width": 1280, "height": 720, )"
      R"("tracks": [{"id": "a1", "kind": "audio", "index": 2, "name": "", "muted": false, "hidden": true, )"
      R"("locked": false, "clips": [{"id": "c1", "source_asset_id": null, "source_kind": "asset", )"
      R"("in_point_s": 1.5, "out_point_s": 4, "timeline_start_s": 0.0, "speed": 1.0, "muted": false, )"
      R"("speed_curve": [{"t_s": 0, "speed": 1, "ease": "in"}], "transition_in": null, )"
      R"("transition_out": {"kind": "cut", "duration_s": 0}, "audio_transition_in": null, )"
      R"("audio_transition_out": null, "color_grade_curve": null, "mask": null, "color_wheels": null, )"
      R"("hsl_secondary": null, "chroma_key": null, "rgb_curves": null, "effects": [], )"
      R"("keyframes": [{"t": 0, "x": 1.0, "new": 1}], "generator": {"text": "hi", "future_key": [1, 2]}, )"
      R"("linked_clip_id": null, "link_broken": false, "group_id": null}], "effects": [], )"
      R"("eq_automation": [{"t_s": 0, "bands": [], "more": "x"}]}], "revision": 3, )"
      R"("history_position": null, )"
      R"("head_commit_id": null, "branch": "main", "markers": [{"at": 1, "odd": true}], "created_at": "c", )"
      R"("updated_at": "u", "_id": "tl"})");

  // The written document reads back to an equal timeline and is written again byte for byte.
  const auto again = Timeline::from_doc(timeline.to_doc());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, timeline);
  EXPECT_EQ(json::dumps(again->to_doc()), json::dumps(timeline.to_doc()));
}

TEST(TimelineDoc, RoundTripOfRecordsMadeInCode) {
  Timeline made{
      .id = "tl",
      .fps = 24,
      .tracks = {Track{.clips = {Clip{.speed = 2}, Clip{.effects = nullptr}}}, Track{.kind = "overlay"}}};
  made.tracks[0].clips[0].transition_in = TransitionField::kept(Json::object());
  made.tracks[0].clips[1].audio_transition_out = Transition{.duration_s = 1};
  const auto back = Timeline::from_doc(made.to_doc());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, made);
  EXPECT_TRUE(back->tracks[0].clips[0].speed.is_number_integer());
}

TEST(TimelineDoc, MalformedDocumentsAreRefused) {
  struct Case {
    const char* doc;
    bool missing_key;  // else a wrong kind
    const char* in_message;
  };
  const Case cases[] = {
      {"[]", false, "The timeline document is a list, not a map."},
      {R"("abc")", false, "is text"},
      {R"({"tracks": []})", true, "The timeline document has no \"_id\"."},
      {R"({"tracks": 5})", true, "\"_id\""},  // tracks are not looked at first
      {R"({"_id": "t", "tracks": 5})", false, "\"tracks\" in the timeline document is a number"},
      {R"({"_id": "t", "tracks": true})", false, "not a list of track maps"},
      {R"({"_id": "t", "tracks": "abc"})", false, "is text"},
      {R"({"_id": "t", "tracks": {"a": {}}})", false, "is a map"},
      {R"({"_id": "t", "tracks": [3]})", false, "A track in the timeline document is a number, not a map."},
      {R"({"_id": "t", "tracks": [{"clips": 5}]})", false, "not a list of clip maps"},
      {R"({"_id": "t", "tracks": [{"clips": [[1]]}]})", false, "A clip in the timeline document is a list"},
      {R"({"_id": "t", "tracks": [{"clips": [{"id": "c9", "transition_in": "fade"}]}]})", false,
       "Clip 'c9' has \"transition_in\" set to 'fade', which is not a transition map."},
      {R"({"_id": "t", "tracks": [{"clips": [{"id": "c9", "transition_out": 2}]}]})", false, "set to 2,"},
      {R"({"_id": "t", "tracks": [{"clips": [{"id": "c9", "audio_transition_in": true}]}]})", false, "True"},
      {R"({"_id": "t", "tracks": [{"clips": [{"id": "c9", "audio_transition_out": [1]}]}]})", false, "[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const Json doc = json::parse_strict(c.doc);
    try {
      Timeline::from_doc(doc);
      ADD_FAILURE() << "accepted";
    } catch (const MissingKeyError& e) {
      EXPECT_TRUE(c.missing_key);
      EXPECT_NE(std::string(e.what()).find(c.in_message), std::string::npos) << e.what();
    } catch (const WrongKindError& e) {
      EXPECT_FALSE(c.missing_key);
      EXPECT_NE(std::string(e.what()).find(c.in_message), std::string::npos) << e.what();
    }
  }
}

TEST(TimelineDoc, WrongKindsInKeptFieldsWaitForTheirReader) {
  const Clip clip = load_clip(R"({"id": "c", "speed": {"x": 1}, "source_kind": 5})");
  EXPECT_EQ(clip.speed, (Json{{"x", 1}}));
  EXPECT_THROW(clip.timeline_duration_s(), WrongKindError);
}

}  // namespace
}  // namespace kovtan::timeline
