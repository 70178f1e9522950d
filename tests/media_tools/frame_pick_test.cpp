#include "media_tools/frame_pick.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovtan::frame_pick {
namespace {

std::vector<long long> picks(long long frames, double in_point_s, double source_fps, double output_fps,
                             double speed = 1.0) {
  std::vector<long long> out;
  for (long long k = 0; k < frames; ++k) out.push_back(pick_for_output_frame(k, in_point_s, source_fps, output_fps, speed));
  return out;
}

std::vector<long long> every(long long frames, long long step, long long first = 0) {
  std::vector<long long> out;
  for (long long k = 0; k < frames; ++k) out.push_back(first + k * step);
  return out;
}

struct RateCase {
  const char* name;
  double source_fps;
  double output_fps;
  double in_point_frames;  // in source frames
  double speed;
  std::vector<long long> expected;
};

TEST(FramePick, OneRuleAtEveryRateAndInPoint) {
  const double ntsc = 30000.0 / 1001.0, ntsc60 = 60000.0 / 1001.0, film = 24000.0 / 1001.0;
  const std::vector<RateCase> cases = {
      // A faster source: the frame whose start is nearest, exact at whole ratios (never the odd frame).
      {"60 -> 30", 60, 30, 0, 1, every(60, 2)},
      {"59.94 -> 29.97", ntsc60, ntsc, 0, 1, every(60, 2)},
      {"120 -> 30", 120, 30, 0, 1, every(60, 4)},
      {"50 -> 25", 50, 25, 0, 1, every(50, 2)},
      // An in point inside a frame: 0.3 of a frame in still shows that frame, 0.7 in the next one.
      {"25 in 10.3", 25, 25, 10.3, 1, every(6, 1, 10)},
      {"25 in 10.7", 25, 25, 10.7, 1, every(6, 1, 11)},
      {"24 in 10.3", 24, 24, 10.3, 1, every(6, 1, 10)},
      {"24 in 10.7", 24, 24, 10.7, 1, every(6, 1, 11)},
      {"29.97 in 10.3", ntsc, ntsc, 10.3, 1, every(6, 1, 10)},
      {"29.97 in 10.7", ntsc, ntsc, 10.7, 1, every(6, 1, 11)},
      {"50 in 10.3", 50, 50, 10.3, 1, every(6, 1, 10)},
      {"59.94 in 10.7", ntsc60, ntsc60, 10.7, 1, every(6, 1, 11)},
      // A slower source changes frame on the output frame where the source does, never a frame early.
      {"10 -> 30", 10, 30, 0, 1, {0, 0, 0, 1, 1, 1, 2, 2, 2, 3}},
      {"23.976 -> 50 in 10.3", film, 50, 10.3, 1, {10, 11, 11, 11, 12, 12}},
      // Speed counts in the output frame's source span.
      {"30 -> 30 at 2x", 30, 30, 0, 2, every(8, 2)},
      {"30 -> 30 at 0.5x", 30, 30, 0, 0.5, {0, 0, 1, 1, 2, 2, 3, 3}},
      // A tie (the in point halfway through a frame, 50 -> 25) goes to the earlier frame.
      {"50 -> 25 tie", 50, 25, 10.5, 1, {10, 12, 14}},
  };
  for (const RateCase& c : cases) {
    EXPECT_EQ(picks(static_cast<long long>(c.expected.size()), c.in_point_frames / c.source_fps, c.source_fps,
                    c.output_fps, c.speed),
              c.expected)
        << c.name;
  }
}

TEST(FramePick, ListOfStartsMatchesTheRate) {
  const std::vector<double> starts = {0.0, 0.04, 0.08, 0.12, 0.2 /* a late frame */};
  const double h = reach_s(0.04, 25);
  EXPECT_DOUBLE_EQ(h, 0.02);
  EXPECT_EQ(pick_frame(starts, -1.0, h), 0u);  // before the first frame: the first stands in
  EXPECT_EQ(pick_frame(starts, 0.0, h), 0u);
  EXPECT_EQ(pick_frame(starts, 0.019, h), 0u);
  EXPECT_EQ(pick_frame(starts, 0.02, h), 0u);  // the tie goes to the earlier frame
  EXPECT_EQ(pick_frame(starts, 0.021, h), 1u);
  EXPECT_EQ(pick_frame(starts, 0.17, h), 3u);  // the late frame is not shown before its reach
  EXPECT_EQ(pick_frame(starts, 0.181, h), 4u);
  EXPECT_EQ(pick_frame(starts, 99.0, h), 4u);
  EXPECT_EQ(pick_frame({}, 0.0, h), std::nullopt);
}

TEST(FramePick, ReachUsesWhatIsKnown) {
  EXPECT_DOUBLE_EQ(reach_s(1.0 / 60, 30), 1.0 / 120);
  EXPECT_DOUBLE_EQ(reach_s(1.0 / 10, 30), 1.0 / 60);
  EXPECT_DOUBLE_EQ(reach_s(1.0 / 30, 30, 4.0), 1.0 / 60);
  EXPECT_DOUBLE_EQ(reach_s(0.0, 30), 1.0 / 60);     // unknown source rate: the output's side
  EXPECT_DOUBLE_EQ(reach_s(0.04, 0.0), 0.02);       // unknown output: the source's
  EXPECT_DOUBLE_EQ(reach_s(0.0, 0.0), 0.0);
}

TEST(FramePick, FilterText) {
  EXPECT_EQ(pick_filters(0.02, "25"), "settb=AVTB,setpts=PTS-(0.019999)/TB,fps=25:start_time=0:round=up");
  EXPECT_EQ(pick_filters(0.02, "30000/1001", 0.5), "settb=AVTB,setpts=PTS-(0.519999)/TB,fps=30000/1001:start_time=0:round=up");
  EXPECT_EQ(seconds_expr(1e-7), "0.0000001");
  EXPECT_EQ(seconds_expr(-0.0), "0");
}

}  // namespace
}  // namespace kovtan::frame_pick
