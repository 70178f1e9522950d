// Code-point level text rules for reading users' text files and keys (the colour library's .cube files and
// LUT keys) and for naming single characters (a font's glyph lookups): lossy UTF-8 decoding (each invalid
// sequence becomes one U+FFFD, as a lenient reader of user files must), Unicode white space and line
// boundaries, and the letter / numeric classes.
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kovtan::unicode_text {

// UTF-8 to code points by the strict decoder; every maximal invalid subsequence becomes one U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);
// The UTF-8 form of a code point, or of each in a text. What is no Unicode scalar value (a surrogate,
// U+D800..U+DFFF, or a value past U+10FFFF) has no UTF-8 form and is written as U+FFFD, so the output is
// always valid UTF-8.
std::string encode_utf8(char32_t c);
std::string encode_utf8(std::u32string_view text);

// Unicode white space: ASCII \t..\r, 0x1C..0x1F, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t c);
// `text` without white space (is_space) at either end. A malformed byte is no white space and stays, as it
// is, where it stands.
std::string strip_spaces(std::string_view text);
// Characters that end a line: \n, \r, \v, \f, 0x1C..0x1E, U+0085, U+2028, U+2029 (CR LF counts as one).
bool is_line_break(char32_t c);
// General category L (Lu, Ll, Lt, Lm, Lo).
bool is_letter(char32_t c);
// Any numeric type: decimal, digit or numeric (², ½, Ⅻ).
bool is_numeric(char32_t c);

}  // namespace kovtan::unicode_text
