#include "color/lut3d_filter.h"

#include "color/filter_escape.h"

namespace kovtan::color_lut {

std::string lut3d_filter(std::string_view path) {
  return "lut3d=file=" + quoted_filter_value(path) + ":interp=tetrahedral";
}

}  // namespace kovtan::color_lut
