// The setpts expression that retimes a clip's frames along its speed curve: a frame at source time T (from
// the first frame that reaches the filter) is placed at the exact integral of 1/speed up to T, the speed
// changing linearly between points and holding after the last one. The segments are picked by a balanced
// tree of tests, so a curve of any length nests only logarithmically deep (as ffmpeg's parser needs) and
// its text is built in time linear in its points. Commas come back escaped ("\,"). The same timing, with the
// frame rule's reach at the local speed, gives the filters that put such a clip onto the output's frame grid.
// Thread-safety: a pure function.
#pragma once

#include <string>

#include "common/json.h"

namespace kovtan::timeline_render {

// `speed_curve`: the clip's list of {"t_s", "speed"} maps, used in the order given. `source_duration_s` is
// accepted for the callers' sake and changes nothing. Throws std::invalid_argument with a clause naming the
// point or segment ("point 2 has no \"speed\"", ...) for an empty curve, a point that is not a map or lacks a
// number under "t_s" or "speed", and a segment whose speeds divide by zero or take the logarithm of zero or
// less. Numbers are written with nine decimals.
std::string _build_ramped_setpts_expression(const Json& speed_curve, double source_duration_s);

// The filters that turn a speed-curve clip's frames (their times in source seconds from the in point) into
// frames at `rate_text` (the output rate as ffmpeg reads it, `output_fps` as a number), picked by the frame
// rule of media_tools/frame_pick.h with the reach the speed has where each output frame falls: output frame
// k shows the last source frame that starts at or before s + h, s being the source time the curve reaches
// at k / output_fps and h half the shorter of `source_frame_s` and speed(s) / output_fps (the speed's half
// alone when `source_frame_s` is not above 0). Frame n of the result lies at n / rate, so a reader at that
// rate that applies the rule with half an output frame's reach shows it unchanged. The curve is read as by
// _build_ramped_setpts_expression, with the same refusals; std::invalid_argument also for a rate not above 0.
// Commas and semicolons come back escaped.
std::string _ramped_frame_pick_filters(const Json& speed_curve, double source_frame_s, double output_fps,
                                       const std::string& rate_text);

}  // namespace kovtan::timeline_render
