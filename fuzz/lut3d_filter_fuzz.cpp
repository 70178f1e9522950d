// The lut3d filter text for a LUT file path. Property: ffmpeg, reading the text as a filter chain, finds
// one lut3d filter whose file option is the path given with every backslash written as "/" (the filter's
// one rewrite of a path, so that Windows-style separators open the same file) and whose only other option
// is the interpolation, so no path can add a filter or an option.
#include <algorithm>
#include <string>

#include "color/lut3d_filter.h"
#include "ffmpeg_text.h"
#include "fuzz_input.h"

namespace {
constexpr size_t kMaxInput = 4096;  // PATH_MAX
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view path = kovtan::fuzz::as_text(data, size);
  if (path.find('\0') != std::string_view::npos) return 0;  // no file has such a name
  const std::string text = kovtan::color_lut::lut3d_filter(path);
  const auto chain = kovtan::fuzz::ffmpeg_chain(text);
  if (!chain || chain->size() != 1) kovtan::fuzz::property_broken("the text is not one filter");
  const auto& filter = chain->front();
  if (filter.name != "lut3d") kovtan::fuzz::property_broken("the filter is not lut3d");
  if (filter.options.size() != 2) kovtan::fuzz::property_broken("the filter has other options");
  std::string expected(path);
  std::replace(expected.begin(), expected.end(), '\\', '/');
  if (filter.options[0].key != "file" || filter.options[0].value != expected)
    kovtan::fuzz::property_broken("the file option does not name the path");
  if (filter.options[1].key != "interp" || filter.options[1].value != "tetrahedral")
    kovtan::fuzz::property_broken("the interpolation option changed");
  return 0;
}
