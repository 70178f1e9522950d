// Filter expressions as the tests write them: the graph escapes each comma inside an expression ("\,"), and
// the expected texts leave the escapes out.
#pragma once

#include <cstddef>
#include <string>

namespace kovtan::timeline_render {

// `text` with every "\," turned back into ",".
inline std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == ',') continue;
    out += text[i];
  }
  return out;
}

}  // namespace kovtan::timeline_render
