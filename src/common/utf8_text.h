// The one UTF-8 decoder. It is strict: an overlong form, a surrogate (U+D800..U+DFFF), a value past U+10FFFF,
// a stray continuation byte and a sequence cut short are all malformed. What a malformed stretch becomes is
// the caller's choice (`Malformed`): one U+FFFD per byte, which keeps every byte accounted for (text made fit
// for event lines, logs and layout), or one per maximal subpart, as lenient readers of users' files count them.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kovtan::utf8_text {

// The code point whose sequence starts at byte `i` (< bytes.size()). A well-formed sequence gives its value
// and length (1 to 4) with `valid` set. Otherwise `value` is U+FFFD and `length` is that of the maximal
// subpart: the lead byte and the continuation bytes that could still have begun a well-formed sequence (1 to 3).
struct Decoded {
  char32_t value = 0;
  std::size_t length = 0;
  bool valid = false;
};
Decoded decode_at(std::string_view bytes, std::size_t i);

// How many U+FFFD a malformed stretch decodes to.
enum class Malformed {
  each_byte,     // one per byte: "\xF0\x9F\x8E" is three
  each_subpart,  // one per maximal subpart: "\xF0\x9F\x8E" is one, "\xED\xA0\x80" three
};

struct CodePoint {
  char32_t value = 0;
  std::size_t offset = 0;  // first byte in the text
  std::size_t length = 0;  // bytes it takes
};

// The code points of `bytes` in order; their byte ranges cover the text without gaps.
std::vector<CodePoint> decode(std::string_view bytes, Malformed malformed);

// Whether `bytes` is well-formed UTF-8 throughout.
bool is_valid(std::string_view bytes);

// `bytes` with each byte that starts no well-formed sequence replaced by U+FFFD; everything else unchanged.
std::string valid(std::string_view bytes);

}  // namespace kovtan::utf8_text
