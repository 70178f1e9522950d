// Where a clip's decode of its source begins, so that its first frame is the one on screen at the in point.
// An input seek ("-ss" before "-i") drops every frame that starts before the seek point, the frame on screen
// at an in point inside a frame among them; and in MPEG-TS and MPEG-PS it lands on a later key frame or on
// nothing. So the decode starts at the start of the frame on screen at the in point, found from the
// packets' own times (in those containers by decoding from the container's start and dropping what lies
// before it), and the decoded times are moved to count from the in point, that frame held from 0.
// Thread-safety: safe from any thread (the probe cache is shared; each call runs its own ffprobe).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovtan::tools {

// A decode of [in point, in point + duration] of a source's time (seconds from the container's start).
struct SourceWindow {
  double seek_s = 0.0;                // "-ss" before "-i"; 0 reads from the start
  std::optional<double> trim_from_s;  // decoded frames and sound before this are dropped (no exact seek)
  double offset_s = 0.0;              // subtracted from the decoded times: they then count from the in point
  double read_s = 0.0;                // "-t" before "-i": the source time read from the seek point
  bool moved = false;                 // whether the window differs from a plain seek to the in point
  std::optional<double> past_end_of_s;  // the source's length, when the in point lies at or past it
};

// Whether ffmpeg's input seek in the container `format_name` (a probe's format name) gives the exact frames:
// false for MPEG-TS and MPEG-PS, whose seek follows byte positions.
bool seeks_exactly(const std::string& format_name);

// The start times (seconds from the container's start, ascending) of the first video stream's frames
// whose packets lie in [from_s, to_s], read from the packets (nothing is decoded); `from_start` reads from
// the container's start instead of seeking to from_s. nullopt when ffprobe fails or finds no packet.
std::optional<std::vector<double>> probe_frame_starts(const std::string& path, double from_s, double to_s,
                                                      bool from_start);

// The rate at which the first video stream's frames follow each other from `from_s` on (seconds from the
// container's start): one over the median gap between the starts of its frames in the next two seconds. A
// segment whose first frame was held from its in point has an odd first gap that the container's own rate
// guess takes for the rate; the median does not. nullopt when fewer than two frames are found.
std::optional<double> typical_frame_rate(const std::string& path, double from_s);

// The window for `in_point_s` and `duration_s` (source seconds) of `path`. An in point of 0 or less, or a
// source whose frames cannot be read, gives the plain seek to the in point (moved false).
SourceWindow source_window(const std::string& path, double in_point_s, double duration_s);

}  // namespace kovtan::tools
