#include "compositing/layer_timing.h"

#include <algorithm>
#include <cmath>

#include "compositing/keyframe_expr.h"
#include "media_tools/frame_pick.h"
#include "media_tools/source_window.h"

namespace kovtan::compositing {

long long first_output_frame(double start_s, double fps) {
  const double frames = start_s * fps;
  const double nearest = std::nearbyint(frames);
  if (std::abs(frames - nearest) <= kWholeFrameTolerance) return static_cast<long long>(nearest);
  return static_cast<long long>(std::ceil(frames));
}

double conform_lead_s(double start_s, double fps, double source_fps) {
  if (!(source_fps > 0) || !std::isfinite(source_fps)) source_fps = fps;
  const double to_first_frame_s = static_cast<double>(first_output_frame(start_s, fps)) / fps - start_s;
  return frame_pick::pick_shift_s(frame_pick::reach_s(1.0 / source_fps, fps), std::max(0.0, to_first_frame_s));
}

double layer_frame_rate(const std::string& source, double in_point_s, double stated_fps) {
  return tools::typical_frame_rate(source, in_point_s).value_or(stated_fps);
}

std::vector<std::string> own_frame_times_args() { return {"-seek_timestamp", "1"}; }

std::string conform_filters(double lead_s, const std::string& rate) {
  // The clone gives the last frame a time of its own to end at: the rate change stops where its input
  // ends, which ffmpeg puts at the last frame's start, and the output frame that frame is nearest to would
  // otherwise be lost.
  // On the microsecond time base setpts' truncation stays below the rule's tie allowance.
  return "settb=AVTB,setpts=PTS-(" + number_text(lead_s) + ")/TB,tpad=stop_mode=clone:stop=1,fps=" + rate +
         ":start_time=0:round=up";
}

}  // namespace kovtan::compositing
