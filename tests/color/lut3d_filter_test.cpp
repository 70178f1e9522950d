#include "color/lut3d_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovtan::color_lut {
namespace {

// The exact texts; the media test proves with real ffmpeg that each opens the file it names.
TEST(LutFilterText, EscapesOnlyWhatFfmpegWouldReadDifferently) {
  struct Case {
    std::string path;
    std::string filter;
  };
  const std::vector<Case> cases = {
      {"/tmp/luts/lut_a.cube", "lut3d=file='/tmp/luts/lut_a.cube':interp=tetrahedral"},
      // Inside the graph-level quotes , [ ] ; and inner blanks are already literal.
      {"/r/a,b [c];d.cube", "lut3d=file='/r/a,b [c];d.cube':interp=tetrahedral"},
      // The option parser splits at ':' and reads '\' as an escape.
      {"/r/a:b.cube", "lut3d=file='/r/a\\:b.cube':interp=tetrahedral"},
      // "=" after name characters would read as an option name where a value is given by position.
      {"/r/a=b.cube", "lut3d=file='/r/a\\=b.cube':interp=tetrahedral"},
      // Backslash separators are written as "/"; the drive colon is escaped.
      {"C:\\luts\\a.cube", "lut3d=file='C\\:/luts/a.cube':interp=tetrahedral"},
      // A quote closes the graph-level quotes, is escaped for both levels, and reopens them.
      {"/r/it's.cube", "lut3d=file='/r/it\\'\\''s.cube':interp=tetrahedral"},
      {"/r/x',negate,'y.cube", "lut3d=file='/r/x\\'\\'',negate,\\'\\''y.cube':interp=tetrahedral"},
      // Blanks at either end would be trimmed by the option parser.
      {" /r/a.cube\t", "lut3d=file='\\ /r/a.cube\\\t':interp=tetrahedral"},
  };
  for (const auto& c : cases) EXPECT_EQ(lut3d_filter(c.path), c.filter) << c.path;
}

}  // namespace
}  // namespace kovtan::color_lut
