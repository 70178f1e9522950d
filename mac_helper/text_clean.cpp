#include "mac_helper/text_clean.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace kovtan::mac_helper {
namespace {

bool is_trim_space(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// Boundaries of user-perceived characters in s; the first is 0, the last s.length().
std::vector<int32_t> grapheme_bounds(const icu::UnicodeString& s) {
  std::vector<int32_t> out{0};
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), err));
  if (U_FAILURE(err) || !it) {
    for (int32_t i = s.moveIndex32(0, 1); i <= s.length() && i > 0; i = s.moveIndex32(i, 1)) {
      out.push_back(i);
      if (i == s.length()) break;
    }
    return out;
  }
  it->setText(s);
  it->first();
  for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) out.push_back(b);
  return out;
}

}  // namespace

std::string clean(const std::optional<std::string>& text, std::size_t n) {
  if (!text) return "";
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(*text);
  s.findAndReplace(u"\r", u" ").findAndReplace(u"\n", u" ").findAndReplace(u"\t", u" ");
  int32_t start = 0, end = s.length();
  while (start < end && is_trim_space(s.char32At(start))) start = s.moveIndex32(start, 1);
  while (end > start) {
    int32_t prev = s.moveIndex32(end, -1);
    if (!is_trim_space(s.char32At(prev))) break;
    end = prev;
  }
  icu::UnicodeString t(s, start, end - start);
  std::vector<int32_t> b = grapheme_bounds(t);
  if (b.size() - 1 > n) t.truncate(b[n]);
  std::string out;
  t.toUTF8String(out);
  return out;
}

std::vector<std::u16string> graphemes(std::string_view utf8) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  std::vector<int32_t> b = grapheme_bounds(s);
  std::vector<std::u16string> out;
  for (std::size_t i = 0; i + 1 < b.size(); ++i)
    out.emplace_back(reinterpret_cast<const char16_t*>(s.getBuffer()) + b[i], b[i + 1] - b[i]);
  return out;
}

}  // namespace kovtan::mac_helper
