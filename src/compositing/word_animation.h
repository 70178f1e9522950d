// Staggered entry and exit animations of the words of a word-list text layer. Word i enters i stagger
// steps after the layer starts and leaves so that the last word finishes exactly when the layer ends, each
// earlier word one stagger earlier (reading order). Entries ease out, exits ease in, "bounce" overshoots on
// the elastic curve; "wave" never ends. Kinds outside the eight known ones, and the exit of "shine", leave a
// word unchanged. Easing curves are the compositor's `_ease`, so words move as keyframes do.
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace kovtan::compositing {

inline constexpr std::array<std::string_view, 8> WORD_ANIMATION_KINDS = {
    "pop", "rise", "shine", "bounce", "slide_up", "typewriter", "karaoke_fill", "wave"};
// Kinds whose exit is a plain fade.
inline constexpr std::array<std::string_view, 3> EXIT_FADE_FALLBACK_KINDS = {"typewriter", "karaoke_fill", "wave"};
inline constexpr double WORD_ANIMATION_STAGGER_S_DEFAULT = 0.08;
inline constexpr double WORD_ANIMATION_DURATION_S_DEFAULT = 0.35;

struct WordAnimationState {
  double opacity_mult = 1.0;
  double scale_mult = 1.0;
  double offset_y = 0.0;       // units of 0.15 output widths, positive downward
  double color_mix = 1.0;      // 1 the word's own colour, 0 white
  double fill_progress = 0.0;  // karaoke sweep, 0..1
};

struct WordAnimationSettings {
  std::optional<std::string> word_anim;
  std::optional<std::string> word_exit_anim;
  double stagger_s = WORD_ANIMATION_STAGGER_S_DEFAULT;
  double duration_s = WORD_ANIMATION_DURATION_S_DEFAULT;
};

// The layer's animation keys as they apply to `word`: a secondary word in "dual" mode reads the
// "secondary_" keys and falls back to the plain ones when those are not set. A stagger or duration that is
// not set takes its default (0 included); set values pass unchanged, negative ones too.
WordAnimationSettings _resolve_word_animation(const Json& word, const Json& layer);

WordAnimationState _word_animation_state(const std::optional<std::string>& kind, int word_index, double local_t,
                                         double stagger_s, double duration_s);

WordAnimationState _word_animation_exit_state(const std::optional<std::string>& kind, int word_index,
                                              int total_words, double local_t, double clip_duration_s,
                                              double stagger_s, double duration_s);

// How far a word's entry and exit can take it over the layer's whole life, whatever the timing: the
// largest scale factor (never below 1, the word at rest) and the range of its vertical offset, in the
// states' units of 0.15 output widths. Entry and exit may run at once, so their scales multiply and their
// offsets add. The text renderer sizes its canvas from this so that no animated state is cut off.
struct WordAnimationReach {
  double max_scale = 1.0;
  double min_offset_y = 0.0;
  double max_offset_y = 0.0;
};
WordAnimationReach word_animation_reach(const WordAnimationSettings& settings);

}  // namespace kovtan::compositing
