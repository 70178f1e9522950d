// Bounds on how wide a text layer's line must come out, found before the line is shaped. Shaping a whole
// line costs more than its length in time, so a line that cannot fit the drawable width (kMaxTextPixels) is
// refused first, by its length alone, and a long line is measured piece by piece before it is shaped whole.
// Thread-safety: that of the fonts (one drawing thread).
#pragma once

#include <cstddef>
#include <string_view>

#include "text/font.h"

namespace kovtan::compositing {

// The narrowest a code point is taken to draw, as a share of the font size. The fonts in use draw no letter,
// digit, space or punctuation mark narrower than about a fifth of the size; only marks and joiners that take
// no width at all come below a sixteenth, and a line made mostly of those is no line to draw.
inline constexpr double kMinAdvanceEm = 1.0 / 16;
// How many code points are shaped at a time when a long line is measured piece by piece.
inline constexpr std::size_t kMeasurePieceCodePoints = 256;

// The least width `code_points` code points take at `size_px`, with `letter_spacing_px` between them.
double least_line_width(std::size_t code_points, double size_px, double letter_spacing_px);

// Throws RenderError("A text layer's <key> is too large to draw") when the line `text` cannot fit the drawable
// width at the font's size: by its length alone (least_line_width past the limit), or, for a line longer than
// one piece, by its pieces' widths shaped one piece at a time and summed with the letter spacing, refused only
// past twice the limit (joining pieces takes back far less than half of what they measure apart). A line that
// passes is then short enough to shape whole.
void check_line_fits(std::string_view text, const motion_graphics::FontPtr& font, double letter_spacing_px,
                     std::string_view key);

}  // namespace kovtan::compositing
