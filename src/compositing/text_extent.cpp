#include "compositing/text_extent.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/errors.h"
#include "common/pycompat.h"
#include "common/utf8_text.h"
#include "compositing/text_keys.h"
#include "text/text_runs.h"

namespace kovtan::compositing {

double least_line_width(std::size_t code_points, double size_px, double letter_spacing_px) {
  if (code_points == 0) return 0.0;
  const double n = static_cast<double>(code_points);
  return n * size_px * kMinAdvanceEm + (n - 1) * std::max(0.0, letter_spacing_px);
}

void check_line_fits(std::string_view text, const motion_graphics::FontPtr& font, double letter_spacing_px,
                     std::string_view key) {
  const std::size_t count = pycompat::code_point_count(text);
  checked_extent(least_line_width(count, font->size(), letter_spacing_px), key);
  if (count <= kMeasurePieceCodePoints) return;
  const std::vector<utf8_text::CodePoint> cps = utf8_text::decode(text, utf8_text::Malformed::each_byte);
  double width = least_line_width(count, 0.0, letter_spacing_px);
  for (std::size_t first = 0; first < cps.size(); first += kMeasurePieceCodePoints) {
    const std::size_t last = std::min(cps.size(), first + kMeasurePieceCodePoints) - 1;
    const std::size_t begin = cps[first].offset;
    const std::size_t end = cps[last].offset + cps[last].length;
    width += motion_graphics::_runs_textbbox(text.substr(begin, end - begin), font).right;
    if (width > 2 * kMaxTextPixels) checked_extent(width, key);
  }
}

}  // namespace kovtan::compositing
