#include "text/text_runs.h"

#include <map>
#include <utility>

#include "common/unicode_text.h"
#include "common/utf8_text.h"
#include "text/emoji.h"
#include "text/font_styles.h"

namespace kovtan::motion_graphics {
namespace {

std::map<FontPtr, std::optional<NotdefMask>>& notdef_cache() {
  static auto* cache = new std::map<FontPtr, std::optional<NotdefMask>>();
  return *cache;
}

std::map<std::pair<FontPtr, char32_t>, bool>& has_glyph_cache() {
  static auto* cache = new std::map<std::pair<FontPtr, char32_t>, bool>();
  return *cache;
}

bool any_ink(const cv::Mat& mask) { return !mask.empty() && cv::countNonZero(mask) > 0; }

bool same_image(const cv::Mat& mask, const NotdefMask& notdef) {
  if (mask.cols != notdef.width || mask.rows != notdef.height) return false;
  for (int y = 0; y < mask.rows; ++y) {
    const auto* row = mask.ptr<unsigned char>(y);
    const unsigned char* ref = notdef.pixels.data() + static_cast<std::size_t>(y) * notdef.width;
    if (!std::equal(row, row + mask.cols, ref)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> _char_script(char32_t ch) {
  if (ch >= 0x0B80 && ch <= 0x0BFF) return "tamil";
  if (ch >= 0x0900 && ch <= 0x097F) return "devanagari";
  // The joiner and the selector also serve other scripts; they follow the emoji they bind to instead.
  if (is_emoji_character(ch) && ch != 0x200D && ch != 0xFE0F) return "emoji";
  return std::nullopt;
}

std::optional<NotdefMask> _notdef_mask(const FontPtr& font) {
  auto& cache = notdef_cache();
  if (auto it = cache.find(font); it != cache.end()) return it->second;
  std::optional<NotdefMask> value;
  try {
    cv::Mat mask = font->glyph_mask(unicode_text::encode_utf8(0xFFFF));
    NotdefMask m;
    m.width = mask.cols;
    m.height = mask.rows;
    for (int y = 0; y < mask.rows; ++y) {
      const auto* row = mask.ptr<unsigned char>(y);
      m.pixels.insert(m.pixels.end(), row, row + mask.cols);
    }
    value = std::move(m);
  } catch (const std::exception&) {
    value.reset();
  }
  cache.emplace(font, value);
  return value;
}

bool _font_has_glyph(const FontPtr& font, char32_t ch) {
  if (unicode_text::is_space(ch)) return true;
  auto& cache = has_glyph_cache();
  auto key = std::make_pair(font, ch);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  bool present = true;
  try {
    cv::Mat mask = font->glyph_mask(unicode_text::encode_utf8(ch));
    if (!any_ink(mask)) {
      present = false;
    } else if (std::optional<NotdefMask> notdef = _notdef_mask(font)) {
      present = !same_image(mask, *notdef);
    }
  } catch (const std::exception&) {
    present = true;
  }
  if (cache.size() >= kHasGlyphCacheLimit) cache.clear();
  cache.emplace(key, present);
  return present;
}

std::vector<TextRun> _split_text_runs(std::string_view text, const FontPtr& base_font, int base_size) {
  if (text.empty()) return {TextRun{std::string(), base_font}};
  // The emoji font, asked for only when the text has a character that may want it.
  std::optional<FontPtr> emoji;
  auto emoji_font = [&]() -> const FontPtr& {
    if (!emoji) emoji = base_font->has_colour_glyphs() ? nullptr : _get_emoji_font(base_size);
    return *emoji;
  };
  auto font_for = [&](char32_t ch) -> FontPtr {
    if (_font_has_glyph(base_font, ch)) return base_font;
    std::optional<std::string> script = _char_script(ch);
    if (!script) return base_font;
    // Tamil and Devanagari have style fonts of their script's name; emoji have their font, when there is one.
    FontPtr fallback = script == "emoji" ? emoji_font() : _get_font(*script, base_size, std::nullopt);
    return fallback ? fallback : base_font;
  };
  const std::vector<utf8_text::CodePoint> cps = utf8_text::decode(text, utf8_text::Malformed::each_byte);
  std::vector<TextRun> runs;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const utf8_text::CodePoint& cp = cps[i];
    const char32_t next = i + 1 < cps.size() ? cps[i + 1].value : 0;
    FontPtr f;
    if (emoji && *emoji && !runs.empty() && runs.back().font == *emoji && binds_to_emoji(cp.value)) {
      f = *emoji;  // a joiner, selector, modifier, keycap or tag stays with its emoji
    } else if (asks_for_emoji_presentation(cp.value, next) && emoji_font() && _font_has_glyph(emoji_font(), cp.value)) {
      f = emoji_font();  // shown as an emoji even where the base font has a text form
    } else {
      f = font_for(cp.value);
    }
    std::string_view piece = text.substr(cp.offset, cp.length);
    if (!runs.empty() && runs.back().font == f) {
      runs.back().text.append(piece);
    } else {
      runs.push_back({std::string(piece), f});
    }
  }
  return runs;
}

int fallback_size(const FontPtr& font) {
  int size = font ? font->size() : 0;
  return size > 0 ? size : 60;
}

int baseline_drop(const FontPtr& font, const FontPtr& run_font) { return font->ascent() - run_font->ascent(); }

std::pair<std::vector<PlacedRun>, TextBox> _layout_text_runs(std::string_view text, const FontPtr& font) {
  std::vector<TextRun> runs = _split_text_runs(text, font, fallback_size(font));
  if (runs.size() == 1 && runs.front().font == font)
    return {{PlacedRun{0, 0, std::string(text), font}}, font->text_box(text)};
  std::vector<PlacedRun> placed;
  TextBox whole;
  int cursor = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const TextRun& run = runs[i];
    TextBox b = run.font->text_box(run.text);
    const int drop = baseline_drop(font, run.font);
    TextBox at{b.left + cursor, b.top + drop, b.right + cursor, b.bottom + drop};
    if (i == 0) {
      whole = at;
    } else {
      whole.left = std::min(whole.left, at.left);
      whole.top = std::min(whole.top, at.top);
      whole.right = std::max(whole.right, at.right);
      whole.bottom = std::max(whole.bottom, at.bottom);
    }
    placed.push_back({cursor, drop, run.text, run.font});
    cursor += b.right;
  }
  return {std::move(placed), whole};
}

TextBox _runs_textbbox(std::string_view text, const FontPtr& font) {
  if (text.empty()) return {};
  return _layout_text_runs(text, font).second;
}

std::size_t has_glyph_cache_size() { return has_glyph_cache().size(); }

}  // namespace kovtan::motion_graphics
