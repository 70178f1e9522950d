// The look of one word of a word-list text layer. Each property comes from the word when set there, else
// from the layer, else from a fixed default ("bold", white fill, black outline, no family, spacing 0).
// In "dual" style mode (exactly that text) a word with `is_secondary` set reads the layer's "secondary_"
// keys instead of the plain ones and never falls back to the plain keys. Spacing is the layer's only (a word
// cannot set its own) and never below 0. Colours go through the compositor's `_hex`, so a bad colour fails.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "text/font.h"

namespace kovtan::compositing {

struct WordStyle {
  std::string font_style;
  Json font_size_px;  // the word's or layer's value unchanged (null, 0 or "" when not given)
  motion_graphics::Rgba color;
  motion_graphics::Rgba outline_color;
  std::optional<std::string> font_family;
  double word_spacing_px = 0.0;
};

// Whether the word plays the secondary style: its `is_secondary` is set and the layer's style_mode is "dual".
bool is_secondary_word(const Json& word, const Json& layer);

WordStyle _resolve_word_style(const Json& word, const Json& layer);

}  // namespace kovtan::compositing
