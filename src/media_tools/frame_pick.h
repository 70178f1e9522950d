// Which source frame an output frame shows. The output frame whose time falls at source time s shows the
// last source frame that starts at or before s + h, where h (the reach) is half the shorter of one source
// frame and the source time one output frame spans (at the clip's speed); a frame that starts exactly at
// s + h is a tie and goes to the earlier frame. For a source at least as fast as the output that is the frame
// whose start is nearest to s (exact at whole ratios: 60 -> 30 shows every even frame); for a slower source a
// frame never shows more than half an output frame before the source itself shows it. Every road that turns
// a source into output frames (the base track's join, both compositors, speed ramps, the cutout) picks by
// this one rule, either with these functions or with the ffmpeg filters pick_filters() writes.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kovtan::frame_pick {

// How close (seconds) a start may come to s + h and still count as the tie the earlier frame wins: a
// microsecond, the finest time base the render's files use, so timestamps rounded to it never turn a tie
// into a pick of the later frame.
inline constexpr double kTieSeconds = 1e-6;

// The reach h in source seconds, for frames of `source_frame_s` seconds shown on an output of `output_fps`
// at `speed` (source seconds per output second). A source frame length or a speed that is not above 0 (or
// not finite) leaves the output's side alone: h = speed / (2 * output_fps), or half a source frame when the
// output rate is unusable too; 0 when neither is usable.
double reach_s(double source_frame_s, double output_fps, double speed = 1.0);

// The frame shown at source time `source_time_s`: the index of the last of `starts_s` (ascending source
// times) at or before source_time_s + reach - kTieSeconds; 0 when every frame starts later (the first frame
// stands in for the time before it); nullopt for no frames.
std::optional<std::size_t> pick_frame(const std::vector<double>& starts_s, double source_time_s, double reach);

// The same for frames at a constant rate: frame i starts at first_start_s + i / source_fps. Never below 0.
long long pick_frame_at_rate(double source_fps, double source_time_s, double reach, double first_start_s = 0.0);

// The source frame output frame `k` of a clip shows: source time in_point_s + k * speed / output_fps, the
// source at `source_fps` from time 0.
long long pick_for_output_frame(long long k, double in_point_s, double source_fps, double output_fps,
                                double speed = 1.0);

// The shift the filters of pick_filters() give the frames: the grid's delay plus the reach in output
// seconds (reach / speed), less the tie allowance.
double pick_shift_s(double reach_out_s, double grid_delay_s = 0.0);

// ffmpeg filters that apply the rule to a stream whose frame times are output seconds counted from the
// clip's in point (a retimed clip's frames already at their output times), putting frame n of the result
// at n / rate: "settb=AVTB,setpts=PTS-(<shift>)/TB,fps=<rate>:start_time=0:round=up". `reach_out_s` is the
// reach in output seconds; `grid_delay_s` is how far after the in point output frame 0 lies (a layer that
// starts between two output frames). The microsecond time base keeps setpts' truncation below the tie
// allowance; round=up gives each output frame the last frame whose shifted time is at or before it. The
// first output frame holds the stream's first frame when that comes later (the rate change repeats it).
std::string pick_filters(double reach_out_s, const std::string& rate, double grid_delay_s = 0.0);

// Seconds as a filter expression: shortest round-trip decimal, never an exponent ("0.016666666666666666",
// "0").
std::string seconds_expr(double s);

}  // namespace kovtan::frame_pick
