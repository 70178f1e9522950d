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
  const double tolerance = std::max(kWholeFrameTolerance, kFrameTimeTolerance_s * fps);
  if (std::abs(frames - nearest) <= tolerance) return static_cast<long long>(nearest);
  return static_cast<long long>(std::ceil(frames));
}

FrameSpan shown_frames(double start_s, double end_s, double fps) {
  FrameSpan span{first_output_frame(start_s, fps), first_output_frame(end_s, fps)};
  if (!(end_s > start_s)) return {span.first, span.first};
  if (span.empty()) {
    // No frame time inside: the frame whose interval the start falls in.
    const double tolerance = std::max(kWholeFrameTolerance, kFrameTimeTolerance_s * fps);
    span.first = static_cast<long long>(std::floor(start_s * fps + tolerance));
    span.past = span.first + 1;
  }
  return span;
}

bool shows_at(const FrameSpan& span, double t_s, double fps) {
  const double frames = t_s * fps;
  const double tolerance = std::max(kWholeFrameTolerance, kFrameTimeTolerance_s * fps);
  return frames >= static_cast<double>(span.first) - tolerance && frames < static_cast<double>(span.past) - tolerance;
}

std::string enable_window(const FrameSpan& span, double fps) {
  return "between(t," + number_text((static_cast<double>(span.first) - 0.5) / fps) + "," +
         number_text((static_cast<double>(span.past) - 0.5) / fps) + ")";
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
