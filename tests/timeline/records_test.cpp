// Record defaults as the document form shows them (order and number kinds included), fresh ids and
// timestamps, and equality.
#include "timeline/records.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>

#include "common/clock.h"
#include "common/json.h"
#include "timeline/ids.h"
#include "timeline/timeline_doc.h"

namespace kovtan::timeline {
namespace {

const std::regex kUuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Pins the process clock so default timestamps are known.
class TimelineRecordsPinned : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = set_clock(std::make_shared<ManualClock>(1700000000.123456)); }
  void TearDown() override { set_clock(previous_); }
  std::shared_ptr<Clock> previous_;
};

std::string without_id(Json doc, const char* key) {
  EXPECT_TRUE(std::regex_match(doc.at(key).get<std::string>(), kUuid4)) << doc.at(key);
  doc.erase(key);
  return json::dumps(doc);
}

TEST_F(TimelineRecordsPinned, DefaultsInDeclarationOrderWithTheirNumberKinds) {
  EXPECT_EQ(
      without_id(_clip_to_dict(Clip{}), "id"),
      R"({"source_asset_id": null, "source_kind": "asset", "in_point_s": 0.0, "out_point_s": 0.0, )"
      R"("timeline_start_s": 0.0, "speed": 1.0, "muted": false, "speed_curve": null, "transition_in": null, )"
      R"("transition_out": null, "audio_transition_in": null, "audio_transition_out": null, )"
      R"("color_grade_curve": null, "mask": null, "color_wheels": null, "hsl_secondary": null, )"
      R"("chroma_key": null, "rgb_curves": null, "effects": [], "keyframes": null, "generator": null, )"
      R"("linked_clip_id": null, "link_broken": false, "group_id": null})");
  EXPECT_EQ(without_id(_track_to_dict(Track{}), "id"),
            R"({"kind": "video", "index": 0, "name": "", "muted": false, "hidden": false, "locked": false, )"
            R"("clips": [], "effects": [], "eq_automation": []})");
  EXPECT_EQ(
      without_id(Timeline{}.to_doc(), "_id"),
      R"({"job_id": "", "project_id": null, "purpose": "edit", "fps": 30, "width": 1920, "height": 1080, )"
      R"("tracks": [], "revision": 0, "history_position": null, "head_commit_id": null, "branch": "main", )"
      R"("markers": [], "created_at": "2023-11-14T22:13:20.123456", )"
      R"("updated_at": "2023-11-14T22:13:20.123456"})");
  const Transition transition;
  EXPECT_EQ(json::dumps(Json::array({transition.kind, transition.duration_s})), R"(["crossfade", 0.5])");
}

TEST(TimelineRecords, GivenFieldsKeepTheirKindAndTheRestDefault) {
  const Clip clip{.id = "c1", .speed = 2, .transition_out = Transition{.kind = "wipe_left"}};
  EXPECT_TRUE(clip.speed.is_number_integer());
  EXPECT_EQ(clip.id, "c1");
  EXPECT_EQ(clip.source_kind, "asset");
  ASSERT_TRUE(clip.transition_out);
  EXPECT_EQ(json::dumps(clip.transition_out->duration_s), "0.5");
  EXPECT_FALSE(clip.transition_in);
}

TEST(TimelineRecords, EveryRecordGetsAFreshVersion4Id) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    for (const Json& id : {Json(Clip{}.id), Json(Track{}.id), Json(Timeline{}.id), Json(_new_id())}) {
      ASSERT_TRUE(std::regex_match(id.get<std::string>(), kUuid4)) << id;
      EXPECT_TRUE(seen.insert(id.get<std::string>()).second) << "repeated id " << id;
    }
  }
}

TEST(TimelineRecords, DefaultTimestampsAreTheUtcTimeOfMaking) {
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}$)");
  const std::string before = utc_timestamp_now();
  const Timeline timeline;
  const std::string after = utc_timestamp_now();
  const auto created = timeline.created_at.get<std::string>();
  const auto updated = timeline.updated_at.get<std::string>();
  EXPECT_TRUE(std::regex_match(created, stamp)) << created;
  // Fixed-width text orders as the times do.
  EXPECT_LE(before, created);
  EXPECT_LE(created, updated);
  EXPECT_LE(updated, after);
}

TEST(TimelineRecords, EqualityComparesEveryFieldAndKeptTransitionValues) {
  const Clip clip{.id = "c1", .out_point_s = 4};
  EXPECT_EQ(clip, (Clip{.id = "c1", .out_point_s = 4}));
  EXPECT_NE(clip, (Clip{.id = "c1", .out_point_s = 5}));
  EXPECT_NE(clip, (Clip{.id = "c1", .out_point_s = 4, .group_id = "g"}));

  // An unset value kept from a document is not a transition, yet still distinguishes the record.
  const auto kept_empty = TransitionField::kept(Json::object());
  EXPECT_FALSE(kept_empty);
  EXPECT_NE(kept_empty, TransitionField{});
  EXPECT_EQ(TransitionField::kept(nullptr), TransitionField{});
  EXPECT_NE(TransitionField{Transition{}}, TransitionField{Transition{.duration_s = 1}});

  Track track{.id = "t", .clips = {clip}};
  EXPECT_EQ(track, (Track{.id = "t", .clips = {clip}}));
  EXPECT_NE(track, (Track{.id = "t", .clips = {clip, clip}}));
  EXPECT_EQ((SpeedPoint{{{"t_s", 0}, {"speed", 1}}}), (SpeedPoint{{{"t_s", 0}, {"speed", 1}}}));
}

}  // namespace
}  // namespace kovtan::timeline
