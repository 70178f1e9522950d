// Walking UTF-8 text code point by code point, or user-perceived character by character. Malformed bytes
// decode as U+FFFD, one per byte, so every input walks to its end and the byte ranges of the pieces always
// cover the text.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kovtan::motion_graphics {

struct CodePoint {
  char32_t value = 0;
  std::size_t offset = 0;  // first byte in the text
  std::size_t length = 0;  // bytes it takes
};

std::vector<CodePoint> decode_utf8(std::string_view text);

// The user-perceived characters of `text` (extended grapheme clusters, as ICU's character break rules find
// them: a flag, an emoji with its modifier or joined sequence, a keycap, a letter with its combining marks),
// in order, as views into `text` that cover it without gaps. Malformed bytes break as the U+FFFD they decode
// to. Empty text gives none.
std::vector<std::string_view> grapheme_clusters(std::string_view text);

// White space as Unicode text tools count it: general category Zs or bidirectional class WS, B or S (tab,
// line feed, carriage return, no-break space, ...).
bool is_space_character(char32_t cp);

// `text` without white space at either end.
std::string strip_spaces(std::string_view text);

}  // namespace kovtan::motion_graphics
