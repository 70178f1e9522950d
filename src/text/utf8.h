// Walking UTF-8 text user-perceived character by character. Malformed bytes break as the U+FFFD each of them
// decodes to, so every input walks to its end and the pieces always cover the text.
// Thread-safety: pure functions.
#pragma once

#include <string_view>
#include <vector>

namespace kovtan::motion_graphics {

// The user-perceived characters of `text` (extended grapheme clusters, as ICU's character break rules find
// them: a flag, an emoji with its modifier or joined sequence, a keycap, a letter with its combining marks),
// in order, as views into `text` that cover it without gaps. Malformed bytes break as the U+FFFD they decode
// to. Empty text gives none.
std::vector<std::string_view> grapheme_clusters(std::string_view text);

}  // namespace kovtan::motion_graphics
