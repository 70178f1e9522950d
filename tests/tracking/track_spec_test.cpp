#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "tracking/track_spec.h"

namespace kovtan::trackpro {
namespace {

TEST(TrackSpecTest, FrameKeys) {
  struct Case {
    Json spec;
    double fps;
    std::optional<long long> want;
  };
  const Case cases[] = {
      {{{"seed_time_s", nullptr}, {"seed_frame_idx", 40}}, 25, 40},
      {{{"seed_time_s", 0}, {"seed_frame_idx", 40}}, 25, 0},  // 0 is a value and the time wins
      // The frame on screen at that time: 0.4 and 0.6 of a frame into frame 15 are frame 15, and a frame's
      // start written in whole milliseconds is that frame, also when the rounding went down.
      {{{"seed_time_s", 0.25}}, 10, 2},
      {{{"seed_time_s", 0.25}}, 30, 7},
      {{{"seed_time_s", 0.52}}, 30, 15},
      {{{"seed_time_s", 15.4 / 30}}, 30, 15},
      {{{"seed_time_s", 15.6 / 30}}, 30, 15},
      {{{"seed_time_s", 0.533}}, 30, 16},   // 16 / 30 = 0.5333...
      {{{"seed_time_s", 0.567}}, 30, 17},   // 17 / 30 = 0.5666...
      {{{"seed_time_s", 1.001}}, 29.97002997002997, 30},  // 30 / 29.97 = 1.001
      {{{"seed_time_s", 0.042}}, 24, 1},     // 1 / 24 = 0.041666...
      {{{"seed_time_s", 0.041}}, 24, 0},
      {{{"seed_frame_idx", 12.9}}, 30, 12},
      {{{"seed_frame_idx", -5}}, 30, -5},
      {Json::object(), 30, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_spec_frame(c.spec, "seed_time_s", "seed_frame_idx", c.fps), c.want) << c.spec;
  // A range's end is a boundary between frames: the nearest one, halves to even.
  for (const auto& [seconds, fps, want] : {std::tuple{0.25, 10.0, 2LL}, {0.25, 30.0, 8LL}, {0.52, 30.0, 16LL}}) {
    EXPECT_EQ(_spec_frame(Json{{"range_end_s", seconds}}, "range_end_s", "range_end_frame", fps, TimeToFrame::nearest),
              want)
        << seconds << " s at " << fps;
  }
  EXPECT_THROW(_spec_frame(Json{{"seed_frame_idx", "x"}}, "seed_time_s", "seed_frame_idx", 30), std::invalid_argument);
}

TEST(TrackSpecTest, ModesBoxesAndSwitches) {
  EXPECT_EQ(_spec_mode(Json::object()), "transform");
  EXPECT_EQ(_spec_mode(Json{{"mode", ""}}), "transform");
  EXPECT_EQ(_spec_mode(Json{{"mode", "perspective"}}), "perspective");
  for (const Json& bad : {Json("Position"), Json(3), Json("rotate")}) {
    try {
      _spec_mode(Json{{"mode", bad}});
      ADD_FAILURE() << bad;
    } catch (const TrackError& e) {
      EXPECT_STREQ(e.what(), "mode must be one of position, transform, perspective");
    }
  }
  EXPECT_EQ(_spec_box(Json{{"seed_box_norm", {0, 0, 1, 1}}}), (std::vector<double>{0, 0, 1, 1}));
  for (const Json& bad : {Json::array({0.2, 0.2, 0.2, 0.5}), Json::array({0.5, 0.2, 0.4, 0.6}),
                          Json::array({0, 0, 1.01, 1}), Json::array({0.1, 0.1, 0.5}),
                          Json::array({0.1, 0.1, 0.5, 0.5, 0.6}), Json("0 0 1 1"), Json::array({0, 0, "1", 1}),
                          Json(nullptr), Json::array({-0.1, 0, 0.5, 0.5})}) {
    try {
      _spec_box(Json{{"seed_box_norm", bad}});
      ADD_FAILURE() << bad;
    } catch (const TrackError& e) {
      EXPECT_STREQ(e.what(), "The region to track must be a box inside the frame");
    }
  }
  EXPECT_THROW(_spec_box(Json::object()), TrackError);

  EXPECT_TRUE(_spec_reacquire(Json::object()));
  for (const Json& off : {Json(nullptr), Json(false), Json(0), Json("")}) EXPECT_FALSE(_spec_reacquire(Json{{"reacquire", off}}));
  EXPECT_TRUE(_spec_reacquire(Json{{"reacquire", "yes"}}));

  EXPECT_EQ(_spec_direction(Json{{"direction", ""}}), "both");
  EXPECT_EQ(_spec_direction(Json{{"direction", "backward"}}), "backward");
  EXPECT_EQ(_spec_direction(Json{{"direction", 7}}), "");
  EXPECT_EQ(_spec_real(Json{{"ref_area_norm", 0}}, "ref_area_norm"), 0.0);
  EXPECT_EQ(_spec_real(Json{{"base_rotation_deg", 12.5}}, "base_rotation_deg"), 12.5);
  EXPECT_FALSE(_spec_fingerprint(Json{{"fingerprint", Json::object()}}));
  EXPECT_TRUE(_spec_fingerprint(Json{{"fingerprint", {{"v", 1}}}}));
}

}  // namespace
}  // namespace kovtan::trackpro
