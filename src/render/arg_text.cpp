#include "render/arg_text.h"

namespace kovtan::timeline_render {

std::string join(const Args& parts, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

void append(Args& args, const Args& more) { args.insert(args.end(), more.begin(), more.end()); }

std::string escape_commas(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == ',') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace kovtan::timeline_render
