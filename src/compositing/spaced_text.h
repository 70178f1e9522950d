// Text with letter spacing: the width a string takes, its remembered text box, and drawing it outlined,
// character by character when spacing is set. Without spacing a string is measured and drawn whole (the
// font's kerning applies); with spacing each user-perceived character (an extended grapheme cluster: a
// flag, a joined emoji family, an emoji with its skin tone, a keycap, a letter with its accents) is shaped,
// measured and drawn as one string with its fallback fonts, and `letter_spacing_px` goes between
// neighbouring characters, never inside one nor after the last. Widths are right edges of text boxes at
// the origin; a spaced width is the sum rounded once, halves to even (32.5 -> 32, 33.5 -> 34).
//
// Two memo maps keyed by the text and the Font's identity and size (the width map also by the spacing as
// passed): 2048 entries each, emptied whole when a new entry finds them full. A Font in a key is held by
// the map, so its identity is never taken by another font while the entry lives. Empty text measures 0
// without touching the width map.
// Thread-safety: none; the maps are meant for the one thread that draws layers.
#pragma once

#include <cstddef>
#include <string_view>

#include <opencv2/core.hpp>

#include "text/font.h"

namespace kovtan::compositing {

using motion_graphics::FontPtr;
using motion_graphics::Rgba;
using motion_graphics::TextBox;

inline constexpr std::size_t MEASURE_SPACED_WIDTH_CACHE_MAX = 2048;
inline constexpr std::size_t TEXTBBOX_CACHE_MAX = 2048;

int _measure_spaced_width(std::string_view text, const FontPtr& font, double letter_spacing_px);

// The text box of the string at the origin, fallback fonts included; (0, 0, 0, 0) for empty text.
TextBox _cached_textbbox(std::string_view text, const FontPtr& font);

// Draws `text` with its origin at `pos` (fractional; the glyph masks snap to whole pixels), the outline under
// each character's fill. Empty text draws nothing.
void _draw_text_spaced(cv::Mat& img, cv::Point2d pos, std::string_view text, const FontPtr& font, const Rgba& fill,
                       double letter_spacing_px, const Rgba& outline_color = {0, 0, 0, 255}, int outline_width = 4);

// Entries held, for tests and diagnostics.
std::size_t spaced_width_cache_size();
std::size_t textbbox_cache_size();

}  // namespace kovtan::compositing
