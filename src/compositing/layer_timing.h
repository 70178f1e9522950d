// Video layers on the output's frame grid. Output frame k, at time k / rate, shows a video layer at its own
// time k / rate - start: the source frame the one frame rule picks there (the nearest for a source at least
// as fast as the output; for a slower one never more than half an output frame before the source shows
// it), and the clip's first frame wherever that lies before the clip. Both compositors decode a video
// layer through the same conform, so that frame n of the conformed layer is what the n-th output frame of
// its window shows:
//  - the layer's file keeps its own frame times: they count from the file's zero, which the overlay pass
//    puts at the clip's in point, so a first frame that comes a little after the in point stays there
//    (by default ffmpeg would move it to 0 and show every frame early);
//  - every frame is moved earlier by the lead, the frame rule's reach (media_tools/frame_pick.h: half the
//    shorter of a source frame and an output frame) plus the gap between the layer's start and its first
//    output frame, and the rate change then gives each output frame the last source frame at or before it
//    (round=up): the frame the one rule picks, as the base track's join does;
//  - the rate change starts at 0, so the first output frame holds the clip's first frame even when that
//    frame comes a little late.
// A start within kFrameTimeTolerance_s of an output frame's time counts as that frame (see shown_frames).
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

namespace kovtan::compositing {

// How far (in frames) a product of seconds and rate may stray from a whole number and still count as it:
// a time that should fall on a frame arrives a hair off it after a subtraction of rounded seconds.
inline constexpr double kWholeFrameTolerance = 1e-6;

// How far (in seconds) a layer's start or end may lie from an output frame's time and still count as it.
inline constexpr double kFrameTimeTolerance_s = 1e-6;

// The output frames a layer shows on: [first, past). A layer shows on the frames whose time lies in
// [start, end), a time within kFrameTimeTolerance_s of a frame's time taken as that frame's, so back-to-back
// layers never share a frame. A layer that holds no frame time but lasts longer than nothing (end > start)
// shows on the one frame its start falls in; a layer whose end is not after its start shows on none
// (first == past).
struct FrameSpan {
  long long first = 0;
  long long past = 0;
  bool empty() const { return past <= first; }
  bool holds(long long frame) const { return first <= frame && frame < past; }
};
FrameSpan shown_frames(double start_s, double end_s, double fps);

// Whether a layer of `span` shows at output time `t_s`: t_s lies in [first, past) / fps, with the same
// tolerance (the frame loop asks at frame times, where this is span.holds(frame)).
bool shows_at(const FrameSpan& span, double t_s, double fps);

// The timeline condition of a filter-graph overlay that enables it on exactly the frames of `span`:
// "between(t,<first - 1/2 frame>,<past - 1/2 frame>)", half a frame of room each way for the frames' times.
std::string enable_window(const FrameSpan& span, double fps);

// The first output frame at or after `start_s` at `fps` frames per second (it may be negative), a frame within
// kFrameTimeTolerance_s of `start_s` included.
long long first_output_frame(double start_s, double fps);

// The conform's lead in seconds for a layer starting at `start_s` on an output of `fps` whose source has
// `source_fps` frames per second (the output's own rate when the source states none).
double conform_lead_s(double start_s, double fps, double source_fps);

// The rate a video layer's frames follow each other at from `in_point_s` on, for the conform's reach: the
// typical gap between its frames (a segment holds its first frame from its in point, and the container's
// rate guess then takes that odd first gap for the rate), else `stated_fps` (the stream's own statement).
// Unlike the rest of this file it reads the file: one ffprobe of the packets' times.
double layer_frame_rate(const std::string& source, double in_point_s, double stated_fps);

// The input options that keep the frame times of the file that follows them: "-ss" then counts from the
// file's zero, not from its first frame.
std::vector<std::string> own_frame_times_args();

// "settb=AVTB,setpts=PTS-(<lead>)/TB,tpad=stop_mode=clone:stop=1,fps=<rate>:start_time=0:round=up": frame n of the
// result is at time n / rate; the last source frame is held one frame longer, so that the rate change
// keeps every output frame it is the nearest to.
std::string conform_filters(double lead_s, const std::string& rate);

}  // namespace kovtan::compositing
