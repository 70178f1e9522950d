// Source spans, timeline durations with constant speeds and ramps, and the timeline's length, on clips read
// from documents (so integers arrive as the JSON reader gives them).
#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/json.h"
#include "timeline/errors.h"
#include "timeline/records.h"
#include "timeline/timeline_doc.h"

namespace kovtan::timeline {
namespace {

Clip clip_of(std::string_view text) { return _clip_from_dict(json::parse_strict(text)); }

TEST(TimelineTiming, DurationTable) {
  struct Case {
    const char* clip;
    const char* source_duration;  // as the content hash would write it
    double timeline_duration;
  };
  const Case cases[] = {
      {R"({"in_point_s": 2, "out_point_s": 5})", "3", 3.0},
      {R"({"in_point_s": 5, "out_point_s": 2})", "0.0", 0.0},
      {R"({"in_point_s": 2, "out_point_s": 5, "speed": 2})", "3", 1.5},
      {R"({"in_point_s": 2, "out_point_s": 5, "speed": 0})", "3", 0.0},
      {R"({"in_point_s": 2, "out_point_s": 5, "speed": null})", "3", 0.0},
      {R"({"in_point_s": 2, "out_point_s": 5, "speed": -2})", "3", -1.5},
      {R"({"in_point_s": 1.5, "out_point_s": 4})", "2.5", 2.5},
      {R"({"in_point_s": -1, "out_point_s": 4.0, "speed": 4})", "5.0", 1.25},
      {R"({"out_point_s": 10, "speed_curve": []})", "10.0", 10.0},
      // A ramp from 1 to 2 over 4 s of source, then 6 s at 2: 4 ln 2 + 3.
      {R"({"out_point_s": 10, "speed_curve": [{"t_s": 0, "speed": 1}, {"t_s": 4, "speed": 2}]})", "10.0",
       5.772588722239782},
      {R"({"out_point_s": 10, "speed_curve": [{"t_s": 0, "speed": 2}, {"t_s": 4, "speed": 2}]})", "10.0",
       5.0},
      // Nothing counts before the first point.
      {R"({"out_point_s": 10, "speed_curve": [{"t_s": 2, "speed": 2}]})", "10.0", 4.0},
      // A pair that does not move forward adds nothing; the next pair ramps down from 5 to 1.
      {R"({"out_point_s": 10, "speed_curve": [{"t_s": 0, "speed": 1}, {"t_s": 0, "speed": 5},
          {"t_s": 4, "speed": 1}]})",
       "10.0", 7.6094379124341005},
      // The tail follows the last stored point even when an earlier point lies later.
      {R"({"out_point_s": 10, "speed_curve": [{"t_s": 0, "speed": 1}, {"t_s": 6, "speed": 1},
          {"t_s": 4, "speed": 3}]})",
       "10.0", 8.0},
      // A backwards pair is skipped before its zero speeds are used; a last speed of 0 adds no tail.
      {R"({"out_point_s": 10, "speed_curve": [{"t_s": 4, "speed": 0}, {"t_s": 2, "speed": 0}]})", "10.0",
       0.0},
      {R"({"out_point_s": 10, "speed_curve": [{"t_s": 0, "speed": 2}, {"t_s": 4, "speed": 2},
          {"t_s": 4, "speed": 0}]})",
       "10.0", 2.0},
      // Pairs beyond the source are not clipped; a last point beyond it adds no tail.
      {R"({"out_point_s": 10, "speed_curve": [{"t_s": 0, "speed": 2}, {"t_s": 12, "speed": 2}]})", "10.0",
       6.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip);
    const Clip clip = clip_of(c.clip);
    EXPECT_EQ(json::dumps(clip.source_duration_s()), c.source_duration);
    EXPECT_EQ(clip.timeline_duration_s(), c.timeline_duration);
  }
}

TEST(TimelineTiming, IntegerSpanBeyondSignedRangeStaysExact) {
  const Clip clip = clip_of(R"({"in_point_s": -9223372036854775808, "out_point_s": 9223372036854775807})");
  EXPECT_EQ(json::dumps(clip.source_duration_s()), "18446744073709551615");
}

TEST(TimelineTiming, ClipEndAndTimelineLengthCountEveryTrack) {
  const auto timeline = Timeline::from_doc(json::parse_strict(R"({"_id": "t", "tracks": [
      {"kind": "video", "clips": [{"timeline_start_s": 0, "out_point_s": 4},
                                  {"timeline_start_s": 4, "out_point_s": 3}]},
      {"kind": "video", "hidden": true, "clips": [{"timeline_start_s": 5, "out_point_s": 3, "speed": 2}]},
      {"kind": "audio", "muted": true, "clips": [{"timeline_start_s": 10, "out_point_s": 1.5}]}]})"));
  ASSERT_TRUE(timeline.has_value());
  EXPECT_EQ(timeline->tracks[1].clips[0].timeline_end_s(), 6.5);
  EXPECT_EQ(timeline->duration_s(), 11.5);
  EXPECT_EQ(Timeline{}.duration_s(), 0.0);
  EXPECT_EQ((Timeline{.tracks = {Track{}, Track{}}}).duration_s(), 0.0);
}

TEST(TimelineTiming, RampsThroughZeroOrReversingExplainThemselves) {
  struct Case {
    const char* curve;
    const char* message;
  };
  const Case cases[] = {
      {R"([{"t_s": 0, "speed": 0}, {"t_s": 4, "speed": 0}])",
       "Clip 'intro' has a speed ramp that stays at speed 0 between 0 s and 4 s of its source, so that part "
       "would never finish playing. Give every point of the ramp a speed above 0."},
      {R"([{"t_s": 0, "speed": 0}, {"t_s": 4, "speed": 1}])",
       "Clip 'intro' has a speed ramp that goes from speed 0 to 1 between 0 s and 4 s of its source; a ramp "
       "cannot pass through zero or reverse. Give every point of the ramp a speed above 0."},
      {R"([{"t_s": 1.5, "speed": 1}, {"t_s": 4, "speed": 0}])",
       "Clip 'intro' has a speed ramp that goes from speed 1 to 0 between 1.5 s and 4 s of its source; a "
       "ramp "
       "cannot pass through zero or reverse. Give every point of the ramp a speed above 0."},
      {R"([{"t_s": 0, "speed": 1}, {"t_s": 4, "speed": -0.5}])", "goes from speed 1 to -0.5 between 0 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.curve);
    const Clip clip =
        clip_of(std::string(R"({"id": "intro", "out_point_s": 10, "speed_curve": )") + c.curve + "}");
    try {
      clip.timeline_duration_s();
      ADD_FAILURE() << "no error";
    } catch (const RenderError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(TimelineTiming, MalformedValuesFailWhereTheyAreRead) {
  struct Case {
    const char* clip;
    bool missing_key;
    const char* message;
  };
  const Case cases[] = {
      {R"({"id": "c", "out_point_s": 10, "speed_curve": [{"t_s": 0}]})", true,
       "Clip 'c' has speed ramp point 1 without \"speed\"."},
      {R"({"id": "c", "out_point_s": 10, "speed_curve": [{"t_s": 0, "speed": 1}, {"speed": 2}]})", true,
       "point 2 without \"t_s\""},
      {R"({"id": "c", "out_point_s": 10, "speed_curve": [1]})", false,
       "point 1 set to 1, which is not a map"},
      {R"({"id": "c", "out_point_s": 10, "speed_curve": "fast"})", false, "speed ramp of 'fast', not a list"},
      {R"({"id": "c", "out_point_s": 10, "speed": "fast"})", false,
       "Clip 'c' has \"speed\" set to 'fast', which is not a number."},
      {R"({"id": "c", "out_point_s": "4"})", false, "\"out_point_s\" set to '4'"},
      {R"({"id": "c", "out_point_s": 10, "speed_curve": [{"t_s": "0", "speed": 1}]})", false, "\"t_s\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip);
    const Clip clip = clip_of(c.clip);
    try {
      clip.timeline_duration_s();
      ADD_FAILURE() << "no error";
    } catch (const MissingKeyError& e) {
      EXPECT_TRUE(c.missing_key);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    } catch (const WrongKindError& e) {
      EXPECT_FALSE(c.missing_key);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kovtan::timeline
