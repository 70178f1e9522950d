#include "color/lut3d_filter.h"

#include <algorithm>

#include "color/filter_escape.h"

namespace kovtan::color_lut {

std::string lut3d_filter(std::string_view path) {
  // Backslash separators become "/", as for the whole-file LUT tool, so both write a path the same way.
  std::string forward(path);
  std::replace(forward.begin(), forward.end(), '\\', '/');
  return "lut3d=file=" + quoted_filter_value(forward) + ":interp=tetrahedral";
}

}  // namespace kovtan::color_lut
