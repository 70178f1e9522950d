#include "compositing/spaced_text.h"

#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "common/pycompat.h"
#include "text/outlined_text.h"
#include "text/text_runs.h"
#include "text/utf8.h"

namespace kovtan::compositing {

namespace {

using motion_graphics::Font;

// Keys hold the font's address and size; the value keeps the font alive so the address stays its own.
using WidthKey = std::tuple<std::string, const Font*, int, double>;
using BoxKey = std::tuple<std::string, const Font*, int>;

template <typename V>
struct Held {
  V value;
  FontPtr font;
};

std::map<WidthKey, Held<int>>& width_cache() {
  static std::map<WidthKey, Held<int>> cache;
  return cache;
}

std::map<BoxKey, Held<TextBox>>& box_cache() {
  static std::map<BoxKey, Held<TextBox>> cache;
  return cache;
}

template <typename Map, typename Key, typename V>
void store(Map& map, std::size_t limit, Key key, V value, const FontPtr& font) {
  if (map.size() >= limit) map.clear();
  map.emplace(std::move(key), Held<V>{value, font});
}

int unspaced_width(std::string_view text, const FontPtr& font) {
  const std::vector<motion_graphics::TextRun> runs =
      motion_graphics::_split_text_runs(text, font, motion_graphics::fallback_size(font));
  if (runs.size() == 1 && runs.front().font == font) return font->text_box(text).right;
  int width = 0;
  for (const auto& run : runs) width += run.font->text_box(run.text).right;
  return width;
}

}  // namespace

int _measure_spaced_width(std::string_view text, const FontPtr& font, double letter_spacing_px) {
  if (text.empty()) return 0;
  WidthKey key{std::string(text), font.get(), font->size(), letter_spacing_px};
  auto& cache = width_cache();
  if (auto it = cache.find(key); it != cache.end()) return it->second.value;
  int width = 0;
  if (!(letter_spacing_px > 0.0)) {
    width = unspaced_width(text, font);
  } else {
    const std::vector<std::string_view> chars = motion_graphics::grapheme_clusters(text);
    double total = 0.0;
    for (std::size_t i = 0; i < chars.size(); ++i) {
      total += motion_graphics::_runs_textbbox(chars[i], font).right;
      if (i + 1 < chars.size()) total += letter_spacing_px;
    }
    width = static_cast<int>(pycompat::py_round_int(total));
  }
  store(cache, MEASURE_SPACED_WIDTH_CACHE_MAX, std::move(key), width, font);
  return width;
}

TextBox _cached_textbbox(std::string_view text, const FontPtr& font) {
  BoxKey key{std::string(text), font.get(), font->size()};
  auto& cache = box_cache();
  if (auto it = cache.find(key); it != cache.end()) return it->second.value;
  const TextBox box = motion_graphics::_runs_textbbox(text, font);
  store(cache, TEXTBBOX_CACHE_MAX, std::move(key), box, font);
  return box;
}

void _draw_text_spaced(cv::Mat& img, cv::Point2d pos, std::string_view text, const FontPtr& font, const Rgba& fill,
                       double letter_spacing_px, const Rgba& outline_color, int outline_width) {
  if (!(letter_spacing_px > 0.0) || text.empty()) {
    motion_graphics::_draw_text_outlined_cached(img, pos, text, font, fill, outline_color, outline_width);
    return;
  }
  double x = pos.x;
  for (const std::string_view ch : motion_graphics::grapheme_clusters(text)) {
    motion_graphics::_draw_text_outlined_cached(img, {x, pos.y}, ch, font, fill, outline_color, outline_width);
    x += motion_graphics::_runs_textbbox(ch, font).right + letter_spacing_px;
  }
}

std::size_t spaced_width_cache_size() { return width_cache().size(); }
std::size_t textbbox_cache_size() { return box_cache().size(); }

}  // namespace kovtan::compositing
