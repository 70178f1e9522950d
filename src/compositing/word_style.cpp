#include "compositing/word_style.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "compositing/compositor_tables.h"
#include "compositing/text_keys.h"

namespace kovtan::compositing {

bool is_secondary_word(const Json& word, const Json& layer) {
  const Json& mode = key_value(layer, "style_mode");
  return key_set(word, "is_secondary") && mode.is_string() && mode.get<std::string>() == "dual";
}

WordStyle _resolve_word_style(const Json& word, const Json& layer) {
  const std::string prefix = is_secondary_word(word, layer) ? "secondary_" : "";
  // The word's value when set, else the layer's prefixed value (set or not).
  auto pick = [&](const std::string& key) -> std::pair<const Json*, std::string> {
    if (key_set(word, key)) return {&key_value(word, key), key};
    return {&key_value(layer, prefix + key), prefix + key};
  };
  WordStyle style;
  {
    auto [v, key] = pick("font_style");
    style.font_style = value_set(*v) ? text_value(*v, key) : std::string("bold");
  }
  style.font_size_px = *pick("font_size_px").first;
  for (auto [field, key, fallback] : {std::tuple{&style.color, "color", "#FFFFFF"},
                                      std::tuple{&style.outline_color, "outline_color", "#000000"}}) {
    auto [v, name] = pick(key);
    *field = _hex(value_set(*v) ? *v : Json(fallback));
  }
  {
    auto [v, key] = pick("font_family");
    style.font_family = optional_text(*v, key);
  }
  const std::string spacing_key = prefix + "word_spacing_px";
  if (key_set(layer, spacing_key)) {
    style.word_spacing_px =
        checked_extent(std::max(0.0, number_value(key_value(layer, spacing_key), spacing_key)), spacing_key);
  }
  return style;
}

}  // namespace kovtan::compositing
