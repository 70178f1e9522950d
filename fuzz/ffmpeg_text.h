// How ffmpeg itself reads a filter chain, written out independently of the engine's own reader so that a
// harness can check what the engine builds or accepts against what ffmpeg will do with it: the token rule
// (skip leading blanks; "\x" takes x literally; '...' copies up to the next quote; stop at a terminator;
// drop trailing blanks that were neither quoted nor escaped), the filter name up to "=", its arguments up
// to "[", "]", "," or ";", and "key=value" or positional options separated by ":".
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovtan::fuzz {

inline constexpr const char* kBlanks = " \n\t\r";

inline bool is_one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Reads one token of `text` from `pos` up to a character of `term`; `pos` is left on the terminator.
inline std::string ffmpeg_token(std::string_view text, size_t& pos, std::string_view term) {
  std::string out;
  size_t kept = 0;  // out[0, kept) ends with a quoted or escaped character: never trimmed
  while (pos < text.size() && is_one_of(text[pos], kBlanks)) ++pos;
  while (pos < text.size() && !is_one_of(text[pos], term)) {
    const char c = text[pos++];
    if (c == '\\' && pos < text.size()) {
      out += text[pos++];
      kept = out.size();
    } else if (c == '\'') {
      while (pos < text.size() && text[pos] != '\'') out += text[pos++];
      if (pos < text.size()) {
        ++pos;
        kept = out.size();
      }
    } else {
      out += c;
    }
  }
  while (out.size() > kept && is_one_of(out.back(), kBlanks)) out.pop_back();
  return out;
}

struct FfOption {
  std::optional<std::string> key;  // nullopt: given by position
  std::string value;
};

struct FfFilter {
  std::string name;
  std::vector<FfOption> options;
};

// The option key ffmpeg recognises at `pos`: characters of [A-Za-z0-9-_/.] then optional blanks and "=".
inline std::optional<std::string> ffmpeg_key(std::string_view args, size_t& pos) {
  size_t p = pos;
  while (p < args.size() && is_one_of(args[p], kBlanks)) ++p;
  const size_t start = p;
  while (p < args.size() && (std::isalnum(static_cast<unsigned char>(args[p])) || is_one_of(args[p], "-_/."))) ++p;
  const size_t end = p;
  while (p < args.size() && is_one_of(args[p], kBlanks)) ++p;
  if (p >= args.size() || args[p] != '=') return std::nullopt;
  pos = p + 1;
  return std::string(args.substr(start, end - start));
}

inline std::vector<FfOption> ffmpeg_options(std::string_view args) {
  std::vector<FfOption> out;
  size_t pos = 0;
  while (pos < args.size()) {
    FfOption option;
    option.key = ffmpeg_key(args, pos);
    option.value = ffmpeg_token(args, pos, ":");
    out.push_back(std::move(option));
    if (pos < args.size()) ++pos;  // the ":"
  }
  return out;
}

// The filters of a plain chain, as ffmpeg's graph parser splits it; nullopt when it would not parse as one
// (a link label or a ";" appears).
inline std::optional<std::vector<FfFilter>> ffmpeg_chain(std::string_view text) {
  std::vector<FfFilter> filters;
  size_t pos = 0;
  for (;;) {
    FfFilter filter;
    filter.name = ffmpeg_token(text, pos, "=,;[");
    if (pos < text.size() && text[pos] == '=') {
      ++pos;
      filter.options = ffmpeg_options(ffmpeg_token(text, pos, "[],;"));
    }
    filters.push_back(std::move(filter));
    while (pos < text.size() && is_one_of(text[pos], kBlanks)) ++pos;
    if (pos >= text.size()) return filters;
    if (text[pos] != ',') return std::nullopt;
    ++pos;
  }
}

}  // namespace kovtan::fuzz
