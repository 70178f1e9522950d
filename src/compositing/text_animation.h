// A text layer's entry and exit as a whole (TextAnimationState, declared with the drawing contract in
// layer_drawing.h): `_text_animation_state` is the compositor's entry point; `_apply_animation_progress`
// does one phase's work on a state, `progress` running from 0 (text fully away) to 1 (fully present).
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "compositing/layer_drawing.h"

namespace kovtan::compositing {

void _apply_animation_progress(TextAnimationState& state, std::string_view kind, double progress, bool entering);

}  // namespace kovtan::compositing
