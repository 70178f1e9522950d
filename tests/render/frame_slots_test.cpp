// Frame slots: timeline positions as whole frames (half-even rounding, overlaps cut, minimum one frame) and
// the invariant the track join relies on (the slots add up to the last clip's end frame).
#include "render/frame_slots.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kovtan::timeline_render {
namespace {

using timeline::Clip;

Clip span(double start_s, double end_s) {
  return Clip{.in_point_s = 0.0, .out_point_s = end_s - start_s, .timeline_start_s = start_s};
}

TEST(FrameSlots, Table) {
  const struct {
    std::string name;
    std::vector<Clip> clips;
    double fps;
    double origin_s;
    FrameSlots want;
  } cases[] = {
      {"one clip after a lead", {span(2.0, 3.0)}, 25, 0.0, {50, {{25, 0}}}},
      {"gap between clips", {span(0.0, 1.0), span(3.0, 4.0)}, 30, 0.0, {0, {{30, 60}, {30, 0}}}},
      {"overlap: the later clip wins", {span(0.0, 3.0), span(2.0, 4.0)}, 30, 0.0, {0, {{60, 0}, {60, 0}}}},
      // 1.5 frames rounds to 2, 4.5 frames to 4 (ties to even).
      {"ties to even", {span(0.0625, 0.1875), span(0.1875, 1.0)}, 24, 0.0, {2, {{2, 0}, {20, 0}}}},
      {"two starts in one frame", {span(1.0, 2.0), span(1.01, 2.0)}, 30, 0.0, {30, {{1, 0}, {30, 0}}}},
      {"last clip shorter than a frame", {span(1.0, 1.01)}, 30, 0.0, {30, {{1, 0}}}},
      {"start before the origin", {span(0.5, 2.0), span(2.0, 3.0)}, 30, 1.0, {0, {{30, 0}, {30, 0}}}},
      {"unsorted successor", {span(2.0, 3.0), span(1.0, 2.0)}, 30, 0.0, {60, {{1, 0}, {30, 0}}}},
      {"a long earlier clip is cut by the later one", {span(0.0, 10.0), span(1.0, 2.0)}, 10, 0.0,
       {0, {{10, 0}, {10, 0}}}},
      {"origin shifts every frame", {span(10.5, 11.5), span(12.0, 14.0)}, 30, 10.0, {15, {{30, 15}, {60, 0}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_frame_slots(c.clips, c.fps, c.origin_s), c.want) << c.name;
  }
}

// With strictly later starts, lead plus every slot is the last clip's end frame and each slot begins on its
// clip's own start frame: no drift however many fractional clips are joined.
TEST(FrameSlots, SlotsAddUpWithoutDrift) {
  std::vector<Clip> clips;
  double t = 0.37;
  for (int i = 0; i < 40; ++i) {
    const double len = 0.3 + 0.0137 * i;
    clips.push_back(span(t, t + len));
    t += len + (i % 3 == 0 ? 0.21 : 0.0);
  }
  const FrameSlots fs = _frame_slots(clips, 30, 0.0);
  long long at = fs.lead;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    EXPECT_EQ(at, _frame_of(clips[i].timeline_start_s.get<double>(), 30, 0.0)) << "clip " << i;
    at += fs.slots[i].clip_frames + fs.slots[i].gap_frames;
  }
  EXPECT_EQ(at, _frame_of(clips.back().timeline_end_s(), 30, 0.0));
  EXPECT_EQ(fs.slots.back().gap_frames, 0);
}

TEST(FrameSlots, FrameRuleAndSpeed) {
  EXPECT_EQ(_frame_of(-3.0, 30, 0.0), 0);
  EXPECT_EQ(_frame_of(2.5 / 30, 30, 0.0), 2);
  EXPECT_EQ(_frame_of(3.5 / 30, 30, 0.0), 4);
  // A clip at twice its speed shows half its source span.
  Clip fast{.in_point_s = 0, .out_point_s = 2, .timeline_start_s = 1, .speed = 2};
  EXPECT_EQ(_frame_slots({fast}, 30, 0.0), (FrameSlots{30, {{30, 0}}}));
}

TEST(FrameSlots, RefusesWhatHasNoSlots) {
  EXPECT_THROW(_frame_slots({}, 30, 0.0), std::invalid_argument);
  EXPECT_THROW(_frame_slots({span(0, 1)}, 0, 0.0), std::invalid_argument);
}

}  // namespace
}  // namespace kovtan::timeline_render
