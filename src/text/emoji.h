// Which characters are emoji, for drawing them from a colour emoji font and never as a font's missing-glyph
// box. Properties come from ICU's copy of the Unicode emoji data.
// Thread-safety: pure functions.
#pragma once

namespace kovtan::motion_graphics {

// A pictograph, a regional indicator (half of a flag), or one of the marks of binds_to_emoji: characters
// that only an emoji font draws, and that a text font lacking them would draw as its box. ASCII is never
// one (digits, '#' and '*' start keycaps but are text first).
bool is_emoji_character(char32_t cp);

// The marks that belong to the emoji before them in a sequence: the zero-width joiner (families,
// professions), the emoji variation selector, skin-tone modifiers, the combining keycap and tags
// (subdivision flags).
bool binds_to_emoji(char32_t cp);

// Whether `cp` followed by `next` (0 at the end of the text) asks to be shown as an emoji rather than as
// text: a character that is an emoji by default and not followed by the text variation selector U+FE0E,
// or any emoji character followed by the emoji variation selector U+FE0F.
bool asks_for_emoji_presentation(char32_t cp, char32_t next);

}  // namespace kovtan::motion_graphics
