#include "text/emoji.h"

#include <unicode/uchar.h>

namespace kovtan::motion_graphics {

namespace {

constexpr char32_t kTextPresentation = 0xFE0E;
constexpr char32_t kEmojiPresentation = 0xFE0F;

bool has(char32_t cp, UProperty property) { return u_hasBinaryProperty(static_cast<UChar32>(cp), property) != 0; }

}  // namespace

bool binds_to_emoji(char32_t cp) {
  return cp == 0x200D || cp == kEmojiPresentation || cp == 0x20E3 || (cp >= 0x1F3FB && cp <= 0x1F3FF) ||
         (cp >= 0xE0020 && cp <= 0xE007F);
}

bool is_emoji_character(char32_t cp) {
  if (cp < 0x80) return false;
  return binds_to_emoji(cp) || has(cp, UCHAR_EXTENDED_PICTOGRAPHIC) || has(cp, UCHAR_REGIONAL_INDICATOR);
}

bool asks_for_emoji_presentation(char32_t cp, char32_t next) {
  if (next == kEmojiPresentation) return has(cp, UCHAR_EMOJI);
  return next != kTextPresentation && has(cp, UCHAR_EMOJI_PRESENTATION);
}

}  // namespace kovtan::motion_graphics
