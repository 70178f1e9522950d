// A text layer's entry and exit as a whole: `_text_animation_state` is the compositor's entry point;
// `_apply_animation_progress` does one phase's work on a state, `progress` running from 0 (text fully away) to
// 1 (fully present).
//
// `_text_animation_state` starts from no typewriter progress, opacity_mult 1, scale_mult 1, offsets 0 and
// applies `animation_in` during the entry and `animation_out` during the exit (their effects combine, the
// offsets add). Entry and exit last `animation_in_duration_s` / `animation_out_duration_s`, 0.5 s when
// absent, null or 0, and at least 0.01 s. A "slide" entry with p = local_t / entry (clamped to 0..1) adds
// 0.6 * (1 - ease_out(p)) to offset_y and lowers opacity_mult to at most ease_out(p), with
// ease_out(p) = 1 - (1 - p)^2; a "slide" exit does the same with p = (clip_duration_s - local_t) / exit.
// The filter-graph compositor writes the same slide as an ffmpeg expression, so the two must agree. Eases
// come from compositing::_ease (keyframes.h), so text animations ease exactly as the keyframes do.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.h"

namespace kovtan::compositing {

// A text layer's animation at one moment.
struct TextAnimationState {
  std::optional<double> typewriter_progress;  // absent, or 0..1 of the text revealed
  double opacity_mult = 1.0;
  double scale_mult = 1.0;
  double offset_x = 0.0;  // half frame widths, positive to the right
  double offset_y = 0.0;  // half frame heights, positive downward
};

TextAnimationState _text_animation_state(const Json& layer, double local_t, double clip_duration_s);

void _apply_animation_progress(TextAnimationState& state, std::string_view kind, double progress, bool entering);

}  // namespace kovtan::compositing
