// The bytes of the built-in default font, compiled into the program when it is built (DejaVu Sans, under
// the Bitstream Vera licence), so that text can be drawn with no font file at all.
#pragma once

#include <string_view>

namespace kovtan::motion_graphics {

std::string_view builtin_font_bytes();

}  // namespace kovtan::motion_graphics
