// What a track job needs to know about a video before decoding it: the frame rate frames are indexed by,
// the frame count, the size as shown (upright, square pixels) and whether the rate is variable, from
// ffprobe's first video stream. Thread-safety: pure functions apart from the ffprobe child.
#pragma once

#include <string>

#include "common/json.h"

namespace kovtan::trackpro {

struct VideoProbe {
  double fps = 30.0;
  long long total_frames = 0;
  int width = 0;   // as displayed: square pixels (the sample aspect ratio applied to the stored width),
  int height = 0;  // upright (rotation applied)
  bool vfr = false;
};

// "a/b" as a/b (0.0 for b = 0); anything else (no "/", two "/", non-numbers, absent) gives 0.0.
double _rate(const Json& value);

// The record from ffprobe's JSON answer (`-show_streams` of v:0). Throws TrackError "This file has no video"
// when it lists no stream; a missing width or height or a duration or rotation that is not a number throws
// std::invalid_argument. Rates, count and rotation follow the rules in the .cpp.
VideoProbe _probe_from_json(const Json& answer);

// Runs ffprobe through the process-wide launcher. Throws TrackError "Couldn't read this video" when ffprobe
// fails (killed included), TimeoutError after `timeout_s` (the child is killed), and what _probe_from_json
// throws.
VideoProbe probe_video(const std::string& video_path, double timeout_s = 60);

}  // namespace kovtan::trackpro
