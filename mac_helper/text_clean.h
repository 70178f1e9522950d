// The helper's text rules. `clean`: carriage return, line feed and tab become spaces, surrounding space
// separators are trimmed, and the text is cut to its first n user-perceived characters (an emoji or a
// letter with combining marks counts as one). `graphemes` splits a text into those characters as UTF-16.
// Invalid UTF-8 comes out as U+FFFD. Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovtan::mac_helper {

std::string clean(const std::optional<std::string>& text, std::size_t n);
std::vector<std::u16string> graphemes(std::string_view utf8);

}  // namespace kovtan::mac_helper
