#include "media_tools/child_text.h"

#include "common/utf8_text.h"

namespace kovtan::tools {

std::string decode_child_text(std::string_view bytes) {
  std::string lines;
  lines.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (bytes[i] == '\r') {
      lines += '\n';
      i += (i + 1 < bytes.size() && bytes[i + 1] == '\n') ? 2 : 1;
    } else {
      lines += bytes[i++];
    }
  }
  return utf8_text::valid(lines);
}

}  // namespace kovtan::tools
