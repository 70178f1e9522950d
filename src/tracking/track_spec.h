// Reading a TrackSpec, the map of a track job's parameters. Time and frame keys count as absent only when
// missing or null (0 is a value, a time wins over its frame key); mode, box, ref_area_norm, fingerprint,
// base_rotation_deg and direction count as absent when missing or reading as false; reacquire is true when
// missing and otherwise read by its truth value. Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace kovtan::trackpro {

// How a time key names a frame.
enum class TimeToFrame {
  on_screen,  // the frame on screen at that time (_frame_on_screen): the marked frame, a range's first frame
  nearest,    // seconds x fps rounded half to even: a range's end, a boundary between frames
};

// The frame on screen `seconds` into a video at `fps`: floor(seconds x fps), with the time read 0.6 ms late,
// so that a frame's start written in whole milliseconds (k / fps rounded) still names frame k.
long long _frame_on_screen(double seconds, double fps);

// The frame index given by `time_key` (by `rule`) or `frame_key` (truncated toward zero); nullopt when
// neither is present. Throws std::invalid_argument for a value that is not a number.
std::optional<long long> _spec_frame(const Json& spec, const char* time_key, const char* frame_key, double fps,
                                     TimeToFrame rule = TimeToFrame::on_screen);

// The mode, "transform" when absent; throws TrackError with the modes message for anything not in MODES.
std::string _spec_mode(const Json& spec);

// The marked box; throws TrackError "The region to track must be a box inside the frame" unless it holds
// exactly four numbers with 0 <= x0 < x1 <= 1 and 0 <= y0 < y1 <= 1.
std::vector<double> _spec_box(const Json& spec);

// A number key read as a double, 0.0 when absent; throws std::invalid_argument for a non-number.
double _spec_real(const Json& spec, const char* key);

bool _spec_reacquire(const Json& spec);

// "both" when absent; a value that is not a text gives "" (no pass runs).
std::string _spec_direction(const Json& spec);

// The stored fingerprint, or nullopt when absent.
std::optional<Json> _spec_fingerprint(const Json& spec);

}  // namespace kovtan::trackpro
