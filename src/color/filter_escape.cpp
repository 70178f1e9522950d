#include "color/filter_escape.h"

namespace kovtan::color_lut {
namespace {

// The white space ffmpeg's tokenizer drops around an unescaped, unquoted value.
bool is_token_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Characters the option parser would read as syntax: an escape, a quote, the option separator, and "=",
// which after a run of name characters would turn a value given by position into an option name.
bool is_option_syntax(char c) { return c == '\\' || c == '\'' || c == ':' || c == '='; }

// Characters the graph parser would read as syntax outside quotes.
bool is_graph_syntax(char c) { return c == '[' || c == ']' || c == ',' || c == ';' || c == '\\' || c == '\''; }

// Second level: every syntax character and the white space at either end get a backslash.
std::string escape_option_value(std::string_view value) {
  std::size_t first = 0, last = value.size();
  while (first < last && is_token_space(value[first])) ++first;
  while (last > first && is_token_space(value[last - 1])) --last;
  std::string out;
  out.reserve(value.size() + 8);
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (is_option_syntax(c) || i < first || i >= last) out += '\\';
    out += c;
  }
  return out;
}

// First level: inside single quotes everything but a quote is literal.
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

bool needs_escaping(std::string_view value) {
  if (value.empty()) return false;
  if (is_token_space(value.front()) || is_token_space(value.back())) return true;
  for (char c : value) {
    if (is_option_syntax(c) || is_graph_syntax(c)) return true;
  }
  return false;
}

}  // namespace

std::string quoted_filter_value(std::string_view value) { return quote_for_graph(escape_option_value(value)); }

std::string filter_value(std::string_view value) {
  if (!needs_escaping(value)) return std::string(value);
  return quoted_filter_value(value);
}

}  // namespace kovtan::color_lut
