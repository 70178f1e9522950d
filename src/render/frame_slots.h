// Frame slots of a track: the timeline positions of its clips as whole frames at the render rate. A time t
// becomes frame max(0, round((t - origin_s) * fps)), ties to even; every clip starts on its own frame, shows
// at least one frame, is cut where the next clip starts, and is followed by the black frames up to that start.
// Thread-safety: pure function, safe from any thread.
#pragma once

#include <utility>
#include <vector>

#include "timeline/records.h"

namespace kovtan::timeline_render {

// One clip's share of the track: the frames it shows, then the black frames before the next clip.
struct FrameSlot {
  long long clip_frames = 1;  // >= 1
  long long gap_frames = 0;   // >= 0; always 0 for the last clip

  bool operator==(const FrameSlot&) const = default;
};

// Frames before the first clip, then one slot per clip in the order given.
struct FrameSlots {
  long long lead = 0;
  std::vector<FrameSlot> slots;

  bool operator==(const FrameSlots&) const = default;
};

// The frame of timeline time `t_s`: max(0, round((t_s - origin_s) * fps)), half-even.
long long _frame_of(double t_s, double fps, double origin_s);

// `clips` ordered by timeline_start_s (the caller sorts); only timeline_start_s and timeline_end_s are read.
// Throws std::invalid_argument for an empty list and for fps that is not above 0; a clip's timing errors
// (a malformed speed ramp, a start that is not a number) propagate.
FrameSlots _frame_slots(const std::vector<timeline::Clip>& clips, double fps, double origin_s);

}  // namespace kovtan::timeline_render
