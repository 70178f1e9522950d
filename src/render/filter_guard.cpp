#include "render/filter_guard.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/pycompat.h"
#include "timeline/field_values.h"

namespace kovtan::timeline_render {
namespace {

constexpr std::string_view kWhitespace = " \n\t\r";

// Audio effects (dynamics, reverb input, delay, noise reduction, equaliser, fades, loudness, tempo) and the
// colour effects (tone, balance, LUT, finish) that the engine's builders write.
constexpr std::array<std::string_view, 33> kEffectFilters = {
    // audio
    "acompressor", "adelay", "aecho", "afade", "afftdn", "alimiter", "anull", "aresample", "atempo", "bass",
    "equalizer", "highpass", "loudnorm", "lowpass", "treble", "volume",
    // colour and finish
    "boxblur", "chromakey", "colorbalance", "colorchannelmixer", "colortemperature", "curves", "eq", "format",
    "gblur", "hue", "huesaturation", "lut3d", "noise", "null", "unsharp", "vibrance", "vignette"};

// Filters among those with options that name a file: their options in ffmpeg's positional order up to the
// last such option (later ffmpeg versions only append), and which of them touch files.
struct FileOptions {
  std::string_view filter;
  std::vector<std::string_view> positional;
  std::vector<std::string_view> file_options;
};

const std::vector<FileOptions>& file_option_table() {
  static const std::vector<FileOptions> table = {
      {"lut3d", {"file"}, {"file"}},
      {"curves", {"preset", "master", "red", "green", "blue", "all", "psfile", "plot"}, {"psfile", "plot"}},
  };
  return table;
}

const FileOptions* file_options_of(std::string_view filter) {
  for (const auto& row : file_option_table()) {
    if (row.filter == filter) return &row;
  }
  return nullptr;
}

bool is_space(char c) { return kWhitespace.find(c) != std::string_view::npos; }

// ffmpeg's av_get_token: reads up to an unescaped, unquoted character of `term`, resolving "\x" escapes and
// '…' quotes, trimming whitespace at both ends except where it was escaped or quoted.
std::string get_token(std::string_view s, std::size_t& pos, std::string_view term) {
  while (pos < s.size() && is_space(s[pos])) ++pos;
  std::string out;
  std::size_t kept = 0;  // characters that trailing trimming must not remove
  while (pos < s.size() && term.find(s[pos]) == std::string_view::npos) {
    const char c = s[pos++];
    if (c == '\\' && pos < s.size()) {
      out += s[pos++];
      kept = out.size();
    } else if (c == '\'') {
      while (pos < s.size() && s[pos] != '\'') out += s[pos++];
      if (pos < s.size()) {
        ++pos;
        kept = out.size();
      }
    } else {
      out += c;
    }
  }
  while (out.size() > kept && is_space(out.back())) out.pop_back();
  return out;
}

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '/' || c == '.';
}

// ffmpeg's option key: key characters, optional whitespace, then "="; nullopt (position unchanged) else.
std::optional<std::string> get_key(std::string_view s, std::size_t& pos) {
  std::size_t p = pos;
  while (p < s.size() && is_space(s[p])) ++p;
  const std::size_t start = p;
  while (p < s.size() && is_key_char(s[p])) ++p;
  const std::size_t end = p;
  while (p < s.size() && is_space(s[p])) ++p;
  if (p >= s.size() || s[p] != '=') return std::nullopt;
  pos = p + 1;
  return std::string(s.substr(start, end - start));
}

struct Option {
  std::optional<std::string> key;  // nullopt: given by position
  std::size_t position;
  bool after_named;  // which option a positional value after a named one reaches differs between versions
};

struct Filter {
  std::string name;
  std::vector<Option> options;
};

// The option list of one filter, split as ffmpeg's filter initialisation splits it.
void read_options(std::string_view args, Filter& filter) {
  std::size_t pos = 0, position = 0;
  bool named_seen = false;
  while (pos < args.size()) {
    auto key = get_key(args, pos);
    const bool after_named = named_seen;
    named_seen = named_seen || key.has_value();
    get_token(args, pos, ":");
    if (pos < args.size()) ++pos;
    filter.options.push_back(Option{std::move(key), position++, after_named});
  }
}

// The filters of a chain, split as ffmpeg splits a graph description.
std::vector<Filter> read_chain(std::string_view text, bool& readable) {
  std::vector<Filter> filters;
  std::size_t pos = 0;
  readable = true;
  for (;;) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    Filter filter;
    filter.name = get_token(text, pos, "=,;[");
    if (pos < text.size() && text[pos] == '=') {
      ++pos;
      read_options(get_token(text, pos, "[],;"), filter);
    }
    filters.push_back(std::move(filter));
    while (pos < text.size() && is_space(text[pos])) ++pos;
    if (pos >= text.size()) break;
    if (text[pos++] != ',') {
      readable = false;
      break;
    }
  }
  return filters;
}

// Whether a quote or a backslash escape is still open at the end of `text`, read as ffmpeg reads a graph
// description. The engine joins an effect text to the filters around it with ","; an open quote or a final
// backslash would carry the reading on into them, so texts that are harmless one by one would regroup into
// other filters once joined.
bool leaves_quote_or_escape_open(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      if (++pos >= text.size()) return true;
    } else if (text[pos] == '\'') {
      pos = text.find('\'', pos + 1);
      if (pos == std::string_view::npos) return true;
    }
  }
  return false;
}

// ffmpeg 6.1 and later read the value of an option written "/name=path" from the file at path; no option
// of an effect filter has a "/" (or any other character beyond letters, digits, "-" and "_") in its name.
bool is_plain_option_name(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string shown(std::string_view text) {
  constexpr std::size_t kShownCodePoints = 200;
  if (pycompat::code_point_count(text) <= kShownCodePoints) return pycompat::py_repr(text);
  return pycompat::py_repr(pycompat::cut_code_points(text, kShownCodePoints)) + "...";
}

[[noreturn]] void refuse(const std::string& owner, std::string_view text, const std::string& why) {
  throw RenderError(owner + " has the effect filter " + shown(text) + ", " + why);
}

// The option of `filter` that names a file, when `option` is one.
std::optional<std::string> file_option(const Filter& filter, const Option& option) {
  const FileOptions* row = file_options_of(filter.name);
  if (!row) return std::nullopt;
  std::string name;
  if (option.key) {
    name = *option.key;
  } else if (option.position < row->positional.size()) {
    name = std::string(row->positional[option.position]);
  } else {
    return std::nullopt;
  }
  const auto& files = row->file_options;
  if (std::find(files.begin(), files.end(), name) == files.end()) return std::nullopt;
  return name;
}

}  // namespace

bool is_effect_filter_name(std::string_view name) {
  return std::find(kEffectFilters.begin(), kEffectFilters.end(), name) != kEffectFilters.end();
}

void check_effect_filter_text(std::string_view text, const Json& clip_id) {
  check_effect_filter_text_of(text, timeline::clip_owner(clip_id));
}

void check_effect_filter_text_of(std::string_view text, const std::string& owner) {
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 && !is_space(c); })) {
    refuse(owner, text, "which holds a control character.");
  }
  if (text.find_first_of("[];") != std::string_view::npos) {
    refuse(owner, text, "which is not a plain filter chain: effect filters may not use '[', ']' or ';'.");
  }
  if (leaves_quote_or_escape_open(text)) {
    refuse(owner, text, "which leaves a quote or a backslash escape open.");
  }
  bool readable = true;
  const auto filters = read_chain(text, readable);
  if (!readable) refuse(owner, text, "which ffmpeg could not read as a filter chain.");
  for (const Filter& filter : filters) {
    if (!is_effect_filter_name(filter.name)) {
      refuse(owner, text,
             "which uses the filter " + pycompat::py_repr(filter.name) +
                 "; effects may only use the audio and colour filters the engine writes itself.");
    }
    const bool touches_files = file_options_of(filter.name) != nullptr;
    for (const Option& option : filter.options) {
      if (option.key && !is_plain_option_name(*option.key)) {
        refuse(owner, text,
               "whose " + filter.name + " option name " + pycompat::py_repr(*option.key) +
                   " is not a plain option name; a \"/\" before a name makes ffmpeg read the value from a file.");
      }
      if (touches_files && !option.key && option.after_named) {
        refuse(owner, text,
               "which gives a " + filter.name + " option by position after a named one; name every option of " +
                   filter.name + ".");
      }
      if (auto name = file_option(filter, option)) {
        refuse(owner, text,
               "whose " + filter.name + " option " + pycompat::py_repr(*name) +
                   " would read or write a file; effects may not use files.");
      }
    }
  }
}

}  // namespace kovtan::timeline_render
