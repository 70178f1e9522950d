// The ffmpeg filter text that applies a .cube file: lut3d=file='<path>':interp=tetrahedral.
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace kovtan::color_lut {

// Every backslash of the path becomes "/" first (C:\luts\a.cube is written C\:/luts/a.cube). The path is
// then escaped for both levels of ffmpeg's parsing with quoted_filter_value (filter_escape.h): the
// filter graph (which the surrounding single quotes protect, a quote inside being closed, escaped and
// reopened) and then the filter's own options (where \ ' : = and white space at either end are
// backslash-escaped). So whatever the path holds (' : , [ ] ; \ or blanks), lut3d opens exactly that file and
// the text never adds filters or options. A plain path without those characters is inserted unchanged.
std::string lut3d_filter(std::string_view path);

}  // namespace kovtan::color_lut
