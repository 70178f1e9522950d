// Small text helpers shared by the builders of ffmpeg argument lists and filter texts.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

namespace kovtan::timeline_render {

using Args = std::vector<std::string>;

// The parts joined with `sep` between them.
std::string join(const Args& parts, const char* sep);
// Appends `more` to `args`.
void append(Args& args, const Args& more);
// Escapes the commas of an expression so a filter chain reads it as one option value.
std::string escape_commas(const std::string& text);

}  // namespace kovtan::timeline_render
