#include "compositing/text_wrap.h"

#include <map>
#include <string>

#include "common/pycompat.h"
#include "compositing/text_keys.h"
#include "compositing/word_style.h"
#include "text/font_styles.h"
#include "text/text_runs.h"

namespace kovtan::compositing {

namespace {

// JSON ordering compares numbers by value across integer and real, so 3 and 3.0 share an outcome.
std::map<Json, std::vector<std::size_t>>& wrap_cache() {
  static std::map<Json, std::vector<std::size_t>> cache;
  return cache;
}

Json memo_key(const Json& words, const Json& layer, int base_font_size, int max_width) {
  Json key = Json::array();
  Json entries = Json::array();
  if (words.is_array()) {
    for (const Json& w : words) {
      const Json& text = key_value(w, "text");
      entries.push_back(Json::array({text.is_null() ? Json("") : text, key_value(w, "font_style"),
                                     key_value(w, "font_size_px"), key_value(w, "font_family"),
                                     key_value(w, "word_spacing_px"), key_set(w, "is_secondary")}));
    }
  }
  key.push_back(std::move(entries));
  for (const char* k : {"font_style", "font_family", "style_mode", "word_spacing_px", "secondary_word_spacing_px",
                        "secondary_font_style", "secondary_font_family", "secondary_font_size_px", "font_size_px"}) {
    key.push_back(key_value(layer, k));
  }
  key.push_back(base_font_size);
  key.push_back(max_width);
  return key;
}

}  // namespace

std::vector<std::vector<const Json*>> _wrap_words_into_lines(const Json& words, const Json& layer, int base_font_size,
                                                             int max_width) {
  std::vector<const Json*> list;
  if (words.is_array()) {
    for (const Json& w : words) list.push_back(&w);
  }
  Json key = memo_key(words, layer, base_font_size, max_width);
  auto& cache = wrap_cache();
  if (auto it = cache.find(key); it != cache.end()) {
    std::vector<std::vector<const Json*>> lines;
    std::size_t next = 0;
    for (std::size_t count : it->second) {
      lines.emplace_back(list.begin() + next, list.begin() + next + count);
      next += count;
    }
    return lines;
  }

  const Json& layer_style = layer.is_object() && layer.contains("font_style") ? layer["font_style"] : Json("bold");
  const auto space_font = motion_graphics::_get_font(optional_text(layer_style, "font_style"), base_font_size,
                                                     optional_text(key_value(layer, "font_family"), "font_family"));
  const int space_w = space_font->text_box(" ").right;

  std::vector<std::vector<const Json*>> lines(1);
  long long line_w = 0;
  double previous_spacing = 0.0;
  for (const Json* word : list) {
    const WordStyle style = _resolve_word_style(*word, layer);
    const int size = value_set(style.font_size_px) ? checked_pixels(number_value(style.font_size_px, "font_size_px"),
                                                                    "font_size_px")
                                                   : base_font_size;
    const auto font = motion_graphics::_get_font(style.font_style, size, style.font_family);
    std::string text = text_value(key_value(*word, "text"), "text");
    if (motion_graphics::_is_uppercase_style(style.font_style)) text = pycompat::upper(text);
    const int w = motion_graphics::_runs_textbbox(text, font).right;
    std::vector<const Json*>& current = lines.back();
    const long long addition = current.empty() ? w : space_w + pycompat::py_round_int(previous_spacing) + w;
    if (!current.empty() && line_w + addition > max_width) {
      lines.push_back({word});
      line_w = w;
    } else {
      current.push_back(word);
      line_w += addition;
    }
    previous_spacing = style.word_spacing_px;
  }

  std::vector<std::size_t> counts;
  for (const auto& line : lines) counts.push_back(line.size());
  if (cache.size() >= LINE_WRAP_CACHE_MAX) cache.clear();
  cache.emplace(std::move(key), std::move(counts));
  return lines;
}

std::size_t line_wrap_cache_size() { return wrap_cache().size(); }

}  // namespace kovtan::compositing
