// Script fallback and text runs. Whether a font draws a character is decided by rendering it: it is missing
// when its glyph image has no ink or equals the font's missing-glyph box (the image of U+FFFF). Missing
// Tamil (U+0B80..U+0BFF) and Devanagari (U+0900..U+097F) characters take the "tamil" and "devanagari" style
// fonts at the base size, missing emoji (emoji.h) the colour emoji font at the base size; other missing
// characters stay with their font (which never draws its box for an emoji, font.h). Emoji go to the emoji
// font even where the base font has them when they ask to be shown as emoji (asks_for_emoji_presentation)
// and the emoji font draws them, and the marks of an emoji sequence (binds_to_emoji) stay with the emoji
// before them, so that the emoji font shapes the whole sequence. A string is cut into runs that one font
// each draws; runs are laid out left to right, each starting at the right edge of the previous run's text
// box, all on the baseline of the string's own font: a run in another font has its origin moved down by
// the difference of the two fonts' ascents, so that an emoji or a Tamil word sits where its font puts it
// relative to the baseline, whatever the ascender of the style font.
//
// Caches (process-wide, keyed by Font identity, which the font caches keep alive): the missing-glyph image of
// each font (never emptied) and up to 8192 glyph answers, emptied whole when a new answer finds it full.
// Whitespace (general category Zs, bidirectional classes WS, B, S) is present everywhere and never cached.
// Thread-safety: none; one drawing thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/font.h"

namespace kovtan::motion_graphics {

struct TextRun {
  std::string text;
  FontPtr font;
};

struct PlacedRun {
  int x = 0;  // offset of the run's origin from the string's origin
  int y = 0;  // the same downward: its font's ascender line lies this far below the string's (baseline_drop)
  std::string text;
  FontPtr font;
};

// The missing-glyph image of a font, as rendered once.
struct NotdefMask {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;  // row by row, one byte per pixel
};

inline constexpr std::size_t kHasGlyphCacheLimit = 8192;

// "tamil", "devanagari", "emoji" (an emoji character other than the joiner and the emoji selector) or
// absent.
std::optional<std::string> _char_script(char32_t ch);
std::optional<NotdefMask> _notdef_mask(const FontPtr& font);
bool _font_has_glyph(const FontPtr& font, char32_t ch);
std::vector<TextRun> _split_text_runs(std::string_view text, const FontPtr& base_font, int base_size);
// The placed runs and the text box of the whole string.
std::pair<std::vector<PlacedRun>, TextBox> _layout_text_runs(std::string_view text, const FontPtr& font);
TextBox _runs_textbbox(std::string_view text, const FontPtr& font);

// How far below the origin of a string in `font` the origin of a run in `run_font` lies, so that both share
// one baseline: the difference of their ascents (negative when the run's font reaches higher).
int baseline_drop(const FontPtr& font, const FontPtr& run_font);

// The pixel size fallback fonts are asked at for `font`: its size, or 60 when it has none.
int fallback_size(const FontPtr& font);

// Entries of the glyph-answer cache, for tests and diagnostics.
std::size_t has_glyph_cache_size();

}  // namespace kovtan::motion_graphics
