#include "color/lut3d_filter.h"

namespace kovtan::color_lut {

namespace {

// The white space ffmpeg's tokenizer drops around an unescaped, unquoted value.
bool is_token_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Second level: lut3d's options are split at ':' by a tokenizer that honours backslash escapes and trims
// white space at both ends.
std::string escape_option_value(std::string_view path) {
  std::size_t first = 0, last = path.size();
  while (first < last && is_token_space(path[first])) ++first;
  while (last > first && is_token_space(path[last - 1])) --last;
  std::string out;
  out.reserve(path.size() + 8);
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    const bool edge_space = i < first || i >= last;
    if (c == '\\' || c == '\'' || c == ':' || edge_space) out += '\\';
    out += c;
  }
  return out;
}

// First level: the graph parser reads the option text, inside single quotes everything but a quote is
// literal; a quote is written as: close, escaped quote, reopen.
std::string quote_for_graph(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

std::string lut3d_filter(std::string_view path) {
  return "lut3d=file=" + quote_for_graph(escape_option_value(path)) + ":interp=tetrahedral";
}

}  // namespace kovtan::color_lut
