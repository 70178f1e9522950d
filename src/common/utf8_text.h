// Text that came from outside (a child's error output, a model file's names, a file name, a library's error
// message) made fit for event lines, posts and logs, which are JSON or read as UTF-8: every byte that does
// not begin a well-formed UTF-8 sequence becomes U+FFFD, one per byte, and nothing else changes.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovtan::utf8_text {

// The length of the well-formed sequence that starts at `i` (1 to 4), or 0 when the byte there starts none:
// a continuation byte, an overlong form, a surrogate, a value past U+10FFFF or a sequence cut short.
std::size_t sequence_length(std::string_view bytes, std::size_t i);

// `bytes` with each byte that starts no well-formed sequence replaced by U+FFFD.
std::string valid(std::string_view bytes);

}  // namespace kovtan::utf8_text
