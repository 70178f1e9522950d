#include "render/frame_slots.h"

#include <algorithm>
#include <stdexcept>

#include "common/pycompat.h"
#include "timeline/field_values.h"

namespace kovtan::timeline_render {

long long _frame_of(double t_s, double fps, double origin_s) {
  // Difference first, then the product, each in double: the same rounding the timeline was edited with.
  const double frames = (t_s - origin_s) * fps;
  return std::max(0LL, pycompat::py_round_int(frames));
}

FrameSlots _frame_slots(const std::vector<timeline::Clip>& clips, double fps, double origin_s) {
  if (clips.empty()) throw std::invalid_argument("_frame_slots needs at least one clip");
  if (!(fps > 0.0)) throw std::invalid_argument("_frame_slots needs a frame rate above 0");

  std::vector<long long> starts;
  starts.reserve(clips.size());
  for (const auto& clip : clips) {
    starts.push_back(_frame_of(timeline::real_of(clip.timeline_start_s, clip.id, "timeline_start_s"), fps, origin_s));
  }

  FrameSlots result;
  result.lead = starts.front();
  result.slots.reserve(clips.size());
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const long long s = starts[i];
    const long long e = _frame_of(clips[i].timeline_end_s(), fps, origin_s);
    const long long n = i + 1 < clips.size() ? starts[i + 1] : e;
    // The later clip wins an overlap; every clip still shows at least one frame.
    const long long clip_frames = std::max(1LL, std::min(e, n) - s);
    const long long gap_frames = std::max(0LL, n - s - clip_frames);
    result.slots.push_back({clip_frames, gap_frames});
  }
  return result;
}

}  // namespace kovtan::timeline_render
