// Greedy line wrapping of a word-list text layer: each word is measured in its own style (word_style.h)
// without letter spacing, and joins the current line unless that line already holds a word and would grow
// past `max_width` (strictly) by the space, the previous word's spacing (rounded half-even) and the word.
// A word is never split or dropped; a line of one word may be wider than `max_width`.
//
// The outcome (the number of words per line) is remembered under the fields that decide it: every word's
// text, font_style, font_size_px, font_family, word_spacing_px and is_secondary, the layer's font and spacing
// keys (font_size_px included) and the two sizes. A hit regroups the caller's current records by those counts.
// At most 256 outcomes are kept; a new one finding the map full empties it first.
// Thread-safety: none; one drawing thread.
#pragma once

#include <cstddef>
#include <vector>

#include "common/json.h"

namespace kovtan::compositing {

inline constexpr std::size_t LINE_WRAP_CACHE_MAX = 256;

// The caller's word records (elements of `words`, not copies) in lines; no words give one empty line.
std::vector<std::vector<const Json*>> _wrap_words_into_lines(const Json& words, const Json& layer, int base_font_size,
                                                             int max_width);

std::size_t line_wrap_cache_size();

}  // namespace kovtan::compositing
