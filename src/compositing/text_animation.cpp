// A text layer's whole-layer entry and exit: fade, pop, slide or typewriter in; fade, pop or slide out
// (the out phase plays the in animation backwards). Both phases ease out; when they overlap the smaller
// opacity and scale win and slide offsets add.
#include <algorithm>

#include "compositing/keyframes.h"
#include "compositing/text_animation.h"
#include "compositing/text_keys.h"

namespace kovtan::compositing {

namespace {

double phase_duration(const Json& layer, const char* key) {
  const Json& v = key_value(layer, key);
  return std::max(0.01, value_set(v) ? number_value(v, key) : 0.5);
}

std::string kind_of(const Json& layer, const char* key) {
  const Json& v = key_value(layer, key);
  return value_set(v) && v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

void _apply_animation_progress(TextAnimationState& state, std::string_view kind, double progress, bool entering) {
  const double eased = _ease(std::string_view("ease_out"), progress);
  if (kind == "fade") {
    state.opacity_mult = std::min(state.opacity_mult, eased);
  } else if (kind == "pop") {
    state.opacity_mult = std::min(state.opacity_mult, eased);
    state.scale_mult = std::min(state.scale_mult, 0.3 + 0.7 * eased);
  } else if (kind == "slide") {
    state.opacity_mult = std::min(state.opacity_mult, eased);
    state.offset_y = state.offset_y + (1.0 - eased) * 0.6;
  } else if (kind == "typewriter" && entering) {
    state.typewriter_progress = progress;
  }
}

TextAnimationState _text_animation_state(const Json& layer, double local_t, double clip_duration_s) {
  TextAnimationState state;
  // Both lengths are read even without their animation, so a bad value fails every frame alike.
  const double in_dur = phase_duration(layer, "animation_in_duration_s");
  const double out_dur = phase_duration(layer, "animation_out_duration_s");
  const bool has_in = key_set(layer, "animation_in");
  const bool has_out = key_set(layer, "animation_out");
  if (has_in && local_t < in_dur) {
    _apply_animation_progress(state, kind_of(layer, "animation_in"), std::clamp(local_t / in_dur, 0.0, 1.0), true);
  }
  const double time_remaining = clip_duration_s - local_t;
  if (has_out && time_remaining < out_dur) {
    _apply_animation_progress(state, kind_of(layer, "animation_out"), std::clamp(time_remaining / out_dur, 0.0, 1.0),
                              false);
  }
  return state;
}

}  // namespace kovtan::compositing
