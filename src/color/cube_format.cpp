#include "color/cube_format.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/pycompat.h"
#include "common/unicode_text.h"

namespace kovtan::color_lut {

namespace {

using Text = std::u32string_view;

// Lines as a user's editor may have ended them: LF, CR LF, CR and the rarer Unicode boundaries (VT, FF,
// 0x1C-0x1E, U+0085, U+2028, U+2029). Found in the UTF-8 bytes themselves, so that a file is split while it is
// read: none of these encodings can be part of another character's, so the bytes split exactly where the
// decoded text would. Holds only the line being read.
class LineSplitter {
 public:
  template <class OnLine>
  void feed(std::string_view bytes, OnLine&& on_line) {
    buf_.append(bytes);
    scan(false, on_line);
  }

  template <class OnLine>
  void finish(OnLine&& on_line) {
    scan(true, on_line);
    if (!buf_.empty()) on_line(std::string_view(buf_));
    buf_.clear();
    pos_ = 0;
  }

 private:
  static constexpr std::size_t kNeedMore = static_cast<std::size_t>(-1);

  // Bytes of the line break starting at `i`, 0 when none starts there, kNeedMore when the bytes so far
  // cannot tell yet.
  std::size_t break_length(std::size_t i, bool final) const {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(buf_[k]); };
    const std::size_t left = buf_.size() - i;
    const unsigned char b = at(i);
    if (b == '\r') {
      if (left < 2) return final ? 1 : kNeedMore;
      return at(i + 1) == '\n' ? 2 : 1;
    }
    if (b == '\n' || b == 0x0B || b == 0x0C || (b >= 0x1C && b <= 0x1E)) return 1;
    if (b == 0xC2) {
      if (left < 2) return final ? 0 : kNeedMore;
      return at(i + 1) == 0x85 ? 2 : 0;
    }
    if (b == 0xE2) {
      if (left >= 2 && at(i + 1) != 0x80) return 0;
      if (left < 3) return final ? 0 : kNeedMore;
      return at(i + 2) == 0xA8 || at(i + 2) == 0xA9 ? 3 : 0;
    }
    return 0;
  }

  template <class OnLine>
  void scan(bool final, OnLine& on_line) {
    std::size_t start = 0;
    while (pos_ < buf_.size()) {
      const std::size_t len = break_length(pos_, final);
      if (len == kNeedMore) break;
      if (len == 0) {
        ++pos_;
        continue;
      }
      on_line(std::string_view(buf_).substr(start, pos_ - start));
      pos_ += len;
      start = pos_;
    }
    buf_.erase(0, start);
    pos_ -= start;
  }

  std::string buf_;
  std::size_t pos_ = 0;  // where scanning resumes: bytes before it hold no line break
};

Text strip(Text s) {
  std::size_t b = 0, e = s.size();
  while (b < e && unicode_text::is_space(s[b])) ++b;
  while (e > b && unicode_text::is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::vector<Text> tokens_of(Text line) {
  std::vector<Text> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && unicode_text::is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !unicode_text::is_space(line[i])) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

bool is_ascii(Text s) {
  for (char32_t c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The upper-cased first token. Data lines far outnumber header lines, so ASCII skips the Unicode mapping.
std::u32string keyword_of(Text token) {
  if (is_ascii(token)) {
    std::u32string kw(token);
    for (char32_t& c : kw) {
      if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    }
    return kw;
  }
  return unicode_text::decode_utf8_lossy(pycompat::upper(unicode_text::encode_utf8(token)));
}

bool letters_only(Text word) {
  if (word.empty()) return false;
  for (char32_t c : word) {
    if (!unicode_text::is_letter(c)) return false;
  }
  return true;
}

bool starts_with(Text s, std::u32string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Plain ASCII decimals, the bulk of every file, are read directly; any other form (signs with "+",
// underscores, infinity and NaN words, non-ASCII digits) goes through the general reader.
std::optional<double> read_plain_decimal(Text token) {
  char buf[64];
  if (token.empty() || token.size() > sizeof buf) return std::nullopt;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char32_t c = token[i];
    const bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-';
    if (!ok) return std::nullopt;
    buf[i] = static_cast<char>(c);
  }
  double value = 0;
  const auto res = std::from_chars(buf, buf + token.size(), value);
  if (res.ec != std::errc() || res.ptr != buf + token.size()) return std::nullopt;
  return value;
}

std::optional<double> read_number(Text token) {
  if (const auto plain = read_plain_decimal(token)) return plain;
  return pycompat::to_float(Json(unicode_text::encode_utf8(token)));
}

// A whole number too large for 64 bits still reads as one (so the range message can show it): optional sign,
// ASCII digits with single underscores between them. Returns its plain decimal text.
std::optional<std::string> huge_integer_text(const std::string& s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c != '_' || digits.empty() || i + 1 >= s.size() || s[i + 1] < '0' || s[i + 1] > '9') {
      return std::nullopt;
    }
  }
  if (digits.empty()) return std::nullopt;
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return std::string("0");
  return (negative ? "-" : "") + digits.substr(first);
}

std::string quoted(Text line) { return pycompat::py_repr(unicode_text::encode_utf8(line)); }

struct Domain {
  Rgb min = {0.0, 0.0, 0.0};
  Rgb max = {1.0, 1.0, 1.0};
};

class CubeReader {
 public:
  void read_line(Text line);
  CubeLut finish();

 private:
  void read_size(Text line, const std::vector<Text>& tokens);
  void read_domain(Text line, const std::vector<Text>& tokens, const std::u32string& keyword);
  void read_data(Text line, const std::vector<Text>& tokens);

  std::optional<int> size_;
  LutTable table_;  // the first MAX_SIZE³ rows: no accepted table has more
  std::size_t rows_ = 0;
  Domain domain_;
};

constexpr std::size_t kMaxRows = static_cast<std::size_t>(MAX_SIZE) * MAX_SIZE * MAX_SIZE;

void CubeReader::read_line(Text raw) {
  const Text line = strip(raw);
  if (line.empty() || line[0] == '#') return;
  const std::vector<Text> tokens = tokens_of(line);
  const std::u32string keyword = keyword_of(tokens[0]);
  if (keyword == U"TITLE") return;
  if (keyword == U"LUT_1D_SIZE") throw LutError("1D LUTs aren't supported — export a 3D .cube (LUT_3D_SIZE)");
  if (keyword == U"LUT_3D_SIZE") return read_size(line, tokens);
  if (keyword == U"DOMAIN_MIN" || keyword == U"DOMAIN_MAX") return read_domain(line, tokens, keyword);
  if (starts_with(keyword, U"LUT_") || letters_only(keyword)) return;  // header lines this reader ignores
  read_data(line, tokens);
}

void CubeReader::read_size(Text line, const std::vector<Text>& tokens) {
  if (tokens.size() < 2) throw LutError("Bad LUT_3D_SIZE line: " + quoted(line));
  const std::string token = unicode_text::encode_utf8(tokens[1]);
  const std::optional<long long> size = pycompat::to_int(Json(token));
  if (!size) {
    const auto huge = huge_integer_text(token);
    if (!huge) throw LutError("Bad LUT_3D_SIZE line: " + quoted(line));
    throw LutError("LUT_3D_SIZE must be 2-" + std::to_string(MAX_SIZE) + ", got " + *huge);
  }
  if (*size < 2 || *size > MAX_SIZE) {
    throw LutError("LUT_3D_SIZE must be 2-" + std::to_string(MAX_SIZE) + ", got " + std::to_string(*size));
  }
  size_ = static_cast<int>(*size);
}

void CubeReader::read_domain(Text line, const std::vector<Text>& tokens, const std::u32string& keyword) {
  const std::string bad = "Bad " + unicode_text::encode_utf8(keyword) + " line: ";
  if (tokens.size() < 4) throw LutError(bad + quoted(line));
  Rgb values;
  for (int c = 0; c < 3; ++c) {
    const auto v = read_number(tokens[c + 1]);
    // An infinite or NaN bound gives no input range at all.
    if (!v || !std::isfinite(*v)) throw LutError(bad + quoted(line));
    values[c] = *v;
  }
  (keyword == U"DOMAIN_MIN" ? domain_.min : domain_.max) = values;
}

void CubeReader::read_data(Text line, const std::vector<Text>& tokens) {
  if (tokens.size() < 3) throw LutError("Bad LUT data line: " + quoted(line));
  Rgb entry;
  for (int c = 0; c < 3; ++c) {
    const auto v = read_number(tokens[c]);
    if (!v) throw LutError("Bad LUT data line: " + quoted(line));
    entry[c] = *v;
  }
  ++rows_;
  // lut3d reads nan and the infinities as well, and turns them into colours no one asked for.
  for (double v : entry) {
    if (!std::isfinite(v)) {
      throw LutError("LUT entry " + std::to_string(rows_) + " is not a finite colour: " + quoted(line));
    }
  }
  if (table_.size() < kMaxRows) table_.push_back(entry);
}

// The table over 0..1 of one whose rows stand for the inputs `domain.min`..`domain.max`: each grid point p
// samples the table at (p - min) / span per channel, clamped to its edges; a zero span counts as 1.0 and a
// maximum below the minimum inverts the channel.
LutTable over_unit_range(int size, const LutTable& table, const Domain& domain) {
  Rgb span;
  for (int c = 0; c < 3; ++c) {
    span[c] = domain.max[c] - domain.min[c];
    if (span[c] == 0.0) span[c] = 1.0;
  }
  const double n = size - 1;
  LutTable out;
  out.reserve(table.size());
  for (int bi = 0; bi < size; ++bi) {
    for (int gi = 0; gi < size; ++gi) {
      for (int ri = 0; ri < size; ++ri) {
        const Rgb p = {ri / n, gi / n, bi / n};
        out.push_back(sample_trilinear(size, table, (p[0] - domain.min[0]) / span[0],
                                       (p[1] - domain.min[1]) / span[1], (p[2] - domain.min[2]) / span[2]));
      }
    }
  }
  return out;
}

CubeLut CubeReader::finish() {
  if (!size_) throw LutError("Missing LUT_3D_SIZE — not a 3D .cube file");
  const long expected = static_cast<long>(*size_) * *size_ * *size_;
  if (static_cast<long>(rows_) != expected) {
    throw LutError("Expected " + std::to_string(expected) + " entries for size " + std::to_string(*size_) +
                   ", found " + std::to_string(rows_));
  }
  CubeLut lut{*size_, std::move(table_), false};
  if (domain_.min != Rgb{0.0, 0.0, 0.0} || domain_.max != Rgb{1.0, 1.0, 1.0}) {
    lut.table = over_unit_range(lut.size, lut.table, domain_);
    lut.had_domain = true;
  }
  return lut;
}

// Feeds each line, decoded on its own, to the reader.
class CubeText {
 public:
  void feed(std::string_view bytes) {
    splitter_.feed(bytes, [this](std::string_view line) { read(line); });
  }
  CubeLut finish() {
    splitter_.finish([this](std::string_view line) { read(line); });
    return reader_.finish();
  }

 private:
  void read(std::string_view line) {
    const std::u32string decoded = unicode_text::decode_utf8_lossy(line);
    reader_.read_line(decoded);
  }

  LineSplitter splitter_;
  CubeReader reader_;
};

std::string too_large(std::uintmax_t bytes) {
  return "LUT file is too large for a 3D .cube table: " + std::to_string(bytes) + " bytes, at most " +
         std::to_string(MAX_CUBE_FILE_BYTES) + " are read";
}

bool breaks_title(char32_t c) { return c == '"' || c == '\'' || unicode_text::is_line_break(c); }

std::string clean_title(std::string_view title) {
  std::u32string out = unicode_text::decode_utf8_lossy(title);
  std::erase_if(out, breaks_title);
  return unicode_text::encode_utf8(out);
}

void append_channel(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  // Fixed notation with a precision is exactly printf's "%.6f": correctly rounded, ties to even.
  char buf[400];  // the largest double needs 316 characters
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  out.append(buf, res.ptr);
}

}  // namespace

CubeLut read_cube(std::string_view text) {
  CubeText reader;
  reader.feed(text);
  return reader.finish();
}

std::pair<int, LutTable> parse_cube(std::string_view text) {
  CubeLut lut = read_cube(text);
  return {lut.size, std::move(lut.table)};
}

CubeLut read_cube_file(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t declared = std::filesystem::file_size(path, ec);
  if (!ec && declared > MAX_CUBE_FILE_BYTES) throw LutError(too_large(declared));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read LUT file " + path + ": " + std::strerror(errno));
  CubeText reader;
  std::vector<char> chunk(std::size_t{1} << 16);
  std::uintmax_t total = 0;
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    total += got;
    // A file that grows while it is read (or reports no size) meets the same bound.
    if (total > MAX_CUBE_FILE_BYTES) throw LutError(too_large(total));
    reader.feed(std::string_view(chunk.data(), got));
  }
  if (in.bad()) throw Error("cannot read LUT file " + path);
  return reader.finish();
}

std::string cube_row(const Rgb& entry) {
  std::string out;
  append_channel(out, entry[0]);
  out += ' ';
  append_channel(out, entry[1]);
  out += ' ';
  append_channel(out, entry[2]);
  return out;
}

std::string format_cube(int size, const LutTable& table, std::string_view title) {
  std::string out;
  out.reserve(128 + table.size() * 27);
  out += "TITLE \"" + clean_title(title) + "\"\n";
  out += "LUT_3D_SIZE " + std::to_string(size) + "\n";
  out += "DOMAIN_MIN 0.0 0.0 0.0\n";
  out += "DOMAIN_MAX 1.0 1.0 1.0\n";
  for (const Rgb& entry : table) {
    out += cube_row(entry);
    out += '\n';
  }
  return out;
}

}  // namespace kovtan::color_lut
