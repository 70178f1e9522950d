// Keyframes written as ffmpeg expressions, so the filter-graph compositor animates a layer inside one ffmpeg
// run along the same curve `_interp_keyframes` gives the frame-by-frame path: the first value before the
// first keyframe, the eased span (linear, ease_in, ease_out, ease_in_out; any other ease as linear) between
// keyframes, the last value after the last keyframe.
// Only JSON numbers are ever written into the text: a time or value that is text, true/false or null throws
// std::invalid_argument, so nothing a document holds reaches a filter graph as text. A keyframe without `t`
// throws too. Thread-safety: pure functions.
#pragma once

#include <string>

#include "common/json.h"

namespace kovtan::compositing {

// The text of a JSON number as it reads back: an integer without a point (25), a real in its shortest
// round-trip form with a point or an exponent (2.0, 0.05, 1e-05). Throws std::invalid_argument otherwise.
std::string number_text(const Json& value);
std::string number_text(double value);

// number_text wrapped in parentheses: (2), (2.0), (-0.25).
std::string _num(const Json& value);

// The expression of `field` over the keyframes as a function of `time_var` (used as "(" + time_var + ")").
// An empty list gives _num(default_value); a keyframe without the field contributes default_value.
std::string _compile_keyframes_to_ffmpeg_expr(const Json& keyframes, const std::string& field,
                                              const Json& default_value, const std::string& time_var = "t");

// The filter step "[in]...[out];" that turns a layer of src_w x src_h by its keyframed rotation on a square
// canvas whose side is the diagonal rounded up to an even number, corners transparent; a pass-through
// "[in]null[out];" when every rotation rounds to 0 at 6 decimals.
std::string _fixed_canvas_rotate(const std::string& label_in, const std::string& label_out, const Json& keyframes,
                                 const std::string& local_t, long long src_w, long long src_h);

// Whether some keyframe's rotation is not 0 at 6 decimals (a list, or null for none; anything else throws).
bool keyframes_turn(const Json& keyframes);

// The even canvas side _fixed_canvas_rotate uses for a src_w x src_h frame.
long long rotate_canvas_side(long long src_w, long long src_h);

}  // namespace kovtan::compositing
