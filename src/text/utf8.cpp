#include "text/utf8.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace kovtan::motion_graphics {

std::vector<CodePoint> decode_utf8(std::string_view text) {
  std::vector<CodePoint> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are malformed too.
    static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back({U'\uFFFD', i, 1});
      ++i;
      continue;
    }
    out.push_back({cp, i, len});
    i += len;
  }
  return out;
}

bool is_space_character(char32_t cp) {
  auto c = static_cast<UChar32>(cp);
  if (u_charType(c) == U_SPACE_SEPARATOR) return true;
  auto dir = u_charDirection(c);
  return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR;
}

std::string strip_spaces(std::string_view text) {
  std::vector<CodePoint> cps = decode_utf8(text);
  std::size_t first = 0, last = cps.size();
  while (first < last && is_space_character(cps[first].value)) ++first;
  while (last > first && is_space_character(cps[last - 1].value)) --last;
  if (first == last) return {};
  std::size_t begin = cps[first].offset;
  std::size_t end = cps[last - 1].offset + cps[last - 1].length;
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string_view> grapheme_clusters(std::string_view text) {
  const std::vector<CodePoint> cps = decode_utf8(text);
  // The text as ICU reads it (malformed bytes as the U+FFFD they decode to), and for every UTF-16 unit the
  // byte at which its code point starts, so that every boundary found falls between code points.
  icu::UnicodeString units;
  std::vector<std::size_t> byte_at;
  for (const CodePoint& cp : cps) {
    const int32_t before = units.length();
    units.append(static_cast<UChar32>(cp.value));
    byte_at.insert(byte_at.end(), static_cast<std::size_t>(units.length() - before), cp.offset);
  }
  byte_at.push_back(text.size());
  std::vector<std::size_t> bounds{0};
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), err));
  if (U_FAILURE(err) || !it) {
    for (const CodePoint& cp : cps) bounds.push_back(cp.offset + cp.length);
  } else {
    it->setText(units);
    for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) {
      bounds.push_back(byte_at[static_cast<std::size_t>(b)]);
    }
  }
  std::vector<std::string_view> out;
  for (std::size_t i = 1; i < bounds.size(); ++i) {
    if (bounds[i] > bounds[i - 1]) out.push_back(text.substr(bounds[i - 1], bounds[i] - bounds[i - 1]));
  }
  return out;
}

}  // namespace kovtan::motion_graphics
