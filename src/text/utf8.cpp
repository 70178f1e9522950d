#include "text/utf8.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include "common/utf8_text.h"

namespace kovtan::motion_graphics {

std::vector<std::string_view> grapheme_clusters(std::string_view text) {
  const std::vector<utf8_text::CodePoint> cps = utf8_text::decode(text, utf8_text::Malformed::each_byte);
  // The text as ICU reads it (malformed bytes as the U+FFFD they decode to), and for every UTF-16 unit the
  // byte at which its code point starts, so that every boundary found falls between code points.
  icu::UnicodeString units;
  std::vector<std::size_t> byte_at;
  for (const utf8_text::CodePoint& cp : cps) {
    const int32_t before = units.length();
    units.append(static_cast<UChar32>(cp.value));
    byte_at.insert(byte_at.end(), static_cast<std::size_t>(units.length() - before), cp.offset);
  }
  byte_at.push_back(text.size());
  std::vector<std::size_t> bounds{0};
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), err));
  if (U_FAILURE(err) || !it) {
    for (const utf8_text::CodePoint& cp : cps) bounds.push_back(cp.offset + cp.length);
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
