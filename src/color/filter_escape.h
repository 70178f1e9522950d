// Putting outside text into an ffmpeg filter graph as one option value. ffmpeg reads a value twice: the graph
// parser first (which ends a filter's options at an unquoted [ ] , ; and honours '…' quotes and backslash
// escapes), then the filter's option parser (which splits at ':', reads "key=" before a value as an option
// name, honours backslash escapes and trims white space at both ends). Both functions escape for both
// levels, so whatever the text holds reaches the filter as exactly that one value and never adds filters or
// options. Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace kovtan::color_lut {

// The value escaped for the option parser and then put between graph-level single quotes; a quote inside is
// written as: close, escaped quote, reopen. Always quoted, so a path looks the same whatever it holds.
std::string quoted_filter_value(std::string_view value);

// The same reading as quoted_filter_value, but a value that neither level would read differently (such as
// a colour "0x00FF00" or "red@0.5") is written as it stands, without quotes.
std::string filter_value(std::string_view value);

}  // namespace kovtan::color_lut
