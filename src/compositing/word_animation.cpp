#include "compositing/word_animation.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "compositing/keyframes.h"
#include "compositing/text_keys.h"
#include "compositing/word_style.h"

namespace kovtan::compositing {

namespace {

bool one_of(std::string_view kind, const auto& kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

double clamp01(double v) { return std::max(0.0, std::min(1.0, v)); }

}  // namespace

WordAnimationSettings _resolve_word_animation(const Json& word, const Json& layer) {
  const bool secondary = is_secondary_word(word, layer);
  auto pick = [&](const std::string& key) -> std::pair<const Json*, std::string> {
    if (secondary && key_set(layer, "secondary_" + key)) return {&key_value(layer, "secondary_" + key), "secondary_" + key};
    return {&key_value(layer, key), key};
  };
  auto kind = [&](const std::string& key) -> std::optional<std::string> {
    const Json& v = *pick(key).first;
    return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
  };
  auto seconds = [&](const std::string& key, double fallback) {
    auto [v, name] = pick(key);
    return value_set(*v) ? number_value(*v, name) : fallback;
  };
  WordAnimationSettings s;
  s.word_anim = kind("word_animation");
  s.word_exit_anim = kind("word_animation_exit");
  s.stagger_s = seconds("word_animation_stagger_s", WORD_ANIMATION_STAGGER_S_DEFAULT);
  s.duration_s = seconds("word_animation_duration_s", WORD_ANIMATION_DURATION_S_DEFAULT);
  return s;
}

WordAnimationState _word_animation_state(const std::optional<std::string>& kind, int word_index, double local_t,
                                         double stagger_s, double duration_s) {
  WordAnimationState st;
  if (!kind || kind->empty()) return st;
  const double word_local_t = local_t - word_index * stagger_s;
  if (*kind == "wave") {
    if (word_local_t < 0) return st;
    st.opacity_mult = 1.0;
    st.offset_y = 0.08 * std::sin(word_local_t * 2 * std::numbers::pi * 0.6 + word_index * 0.9);
    return st;
  }
  const double progress = word_local_t < 0 ? 0.0 : clamp01(word_local_t / std::max(0.01, duration_s));
  const double eased = _ease(std::string_view("ease_out"), progress);
  const double shown = word_local_t >= 0 ? 1.0 : 0.0;
  if (*kind == "pop") {
    st.opacity_mult = eased;
    st.scale_mult = 0.3 + 0.7 * eased;
  } else if (*kind == "rise") {
    st.opacity_mult = eased;
    st.offset_y = (1.0 - eased) * 0.25;
  } else if (*kind == "shine") {
    st.opacity_mult = std::max(eased, 0.4);
    st.color_mix = eased;
  } else if (*kind == "bounce") {
    st.opacity_mult = eased;
    st.scale_mult = std::max(0.0, 0.3 + 0.7 * _ease(std::string_view("elastic"), progress));
  } else if (*kind == "slide_up") {
    st.opacity_mult = shown;
    st.offset_y = (1.0 - eased) * 0.6;
  } else if (*kind == "typewriter") {
    st.opacity_mult = shown;
  } else if (*kind == "karaoke_fill") {
    st.fill_progress = progress;
  }
  return st;
}

WordAnimationState _word_animation_exit_state(const std::optional<std::string>& kind, int word_index,
                                              int total_words, double local_t, double clip_duration_s,
                                              double stagger_s, double duration_s) {
  WordAnimationState st;
  if (!kind || kind->empty()) return st;
  const int reverse_index = std::max(0, total_words - 1 - word_index);
  const double exit_start_t = clip_duration_s - duration_s - reverse_index * stagger_s;
  if (local_t < exit_start_t) return st;
  const double progress = clamp01((local_t - exit_start_t) / std::max(0.01, duration_s));
  const double eased = _ease(std::string_view("ease_in"), progress);
  if (one_of(*kind, EXIT_FADE_FALLBACK_KINDS)) {
    st.opacity_mult = 1.0 - eased;
  } else if (*kind == "pop") {
    st.opacity_mult = 1.0 - eased;
    st.scale_mult = std::max(0.0, 1.0 - 0.7 * eased);
  } else if (*kind == "rise") {
    st.opacity_mult = 1.0 - eased;
    st.offset_y = -(eased * 0.25);
  } else if (*kind == "bounce") {
    st.opacity_mult = 1.0 - eased;
    st.scale_mult = std::max(0.0, 1.0 - 0.7 * _ease(std::string_view("elastic"), progress));
  } else if (*kind == "slide_up") {
    st.offset_y = -(eased * 0.6);
  }
  // "shine" has no exit: the word stays as it is until the layer ends.
  return st;
}

namespace {

// The top of the elastic curve: its first crest, where tan(k (p - 0.075)) = k / (10 ln 2) with k = 2 pi / 0.3;
// the envelope 2^(-10 p) only falls after it, so no later crest is higher.
double elastic_peak() {
  const double k = 2 * std::numbers::pi / 0.3;
  const double p = 0.075 + std::atan(k / (10 * std::numbers::ln2)) / k;
  return _ease(std::string_view("elastic"), p);
}

WordAnimationReach entry_reach(const std::optional<std::string>& kind) {
  WordAnimationReach r;
  if (!kind) return r;
  if (*kind == "bounce") r.max_scale = 0.3 + 0.7 * elastic_peak();
  if (*kind == "rise") r.max_offset_y = 0.25;
  if (*kind == "slide_up") r.max_offset_y = 0.6;
  if (*kind == "wave") r.min_offset_y = -0.08, r.max_offset_y = 0.08;
  return r;
}

// Exits only shrink ("pop", "bounce" stay at or below 1) or lift the word.
WordAnimationReach exit_reach(const std::optional<std::string>& kind) {
  WordAnimationReach r;
  if (!kind || one_of(*kind, EXIT_FADE_FALLBACK_KINDS)) return r;
  if (*kind == "rise") r.min_offset_y = -0.25;
  if (*kind == "slide_up") r.min_offset_y = -0.6;
  return r;
}

}  // namespace

WordAnimationReach word_animation_reach(const WordAnimationSettings& settings) {
  const WordAnimationReach in = entry_reach(settings.word_anim);
  const WordAnimationReach out = exit_reach(settings.word_exit_anim);
  return {std::max(1.0, in.max_scale * out.max_scale), in.min_offset_y + out.min_offset_y,
          in.max_offset_y + out.max_offset_y};
}

}  // namespace kovtan::compositing
