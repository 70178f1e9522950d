#include "text/outlined_text.h"

#include <cmath>
#include <list>
#include <map>
#include <string>
#include <tuple>

#include "text/mask_paste.h"
#include "text/text_runs.h"

namespace kovtan::motion_graphics {
namespace {

struct MaskKey {
  std::string text;
  FontPtr font;
  int size = 0;
  int width = 0;
  bool operator<(const MaskKey& o) const {
    return std::tie(text, font, size, width) < std::tie(o.text, o.font, o.size, o.width);
  }
};

// Least recently used first out, by the bytes the masks take.
class MaskCache {
 public:
  GlyphMasksPtr find(const MaskKey& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    order_.splice(order_.end(), order_, it->second.position);
    return it->second.masks;
  }

  void store(const MaskKey& key, GlyphMasksPtr masks) {
    std::size_t bytes = masks->fill_mask.total() + masks->outline_mask.total() + masks->colour.total() * 4 +
                        key.text.size() + 128;
    auto position = order_.insert(order_.end(), key);
    entries_[key] = Entry{std::move(masks), position, bytes};
    bytes_ += bytes;
    // The newest entry stays even when it alone passes the limit.
    while (bytes_ > limit() && order_.size() > 1) {
      auto oldest = entries_.find(order_.front());
      bytes_ -= oldest->second.bytes;
      entries_.erase(oldest);
      order_.pop_front();
    }
  }

  std::size_t entries() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }
  void set_limit(std::size_t bytes) { limit_ = bytes; }

 private:
  struct Entry {
    GlyphMasksPtr masks;
    std::list<MaskKey>::iterator position;
    std::size_t bytes = 0;
  };
  std::size_t limit() const { return limit_ == 0 ? kGlyphMaskCacheBytes : limit_; }

  std::map<MaskKey, Entry> entries_;
  std::list<MaskKey> order_;
  std::size_t bytes_ = 0;
  std::size_t limit_ = 0;
};

MaskCache& mask_cache() {
  static auto* cache = new MaskCache();
  return *cache;
}

// Calls `draw(pos, run_text, run_font)` for the runs of `text` placed from `pos` as _layout_text_runs places
// them (side by side, on one baseline); a text one font draws whole goes in one call.
template <typename Draw>
void for_each_run(cv::Point2d pos, std::string_view text, const FontPtr& font, Draw draw) {
  if (text.empty()) return;
  for (const PlacedRun& run : _layout_text_runs(text, font).first) {
    draw(cv::Point2d(pos.x + run.x, pos.y + run.y), std::string_view(run.text), run.font);
  }
}

// The alpha plane of an RGBA canvas.
cv::Mat alpha_of(const cv::Mat& rgba) {
  cv::Mat a;
  cv::extractChannel(rgba, a, 3);
  return a;
}

}  // namespace

std::vector<std::pair<int, int>> outline_offsets(int w) {
  std::vector<std::pair<int, int>> out;
  for (int dx = -w; dx <= w; ++dx) {
    for (int dy = -w; dy <= w; ++dy) {
      if ((dx == 0 && dy == 0) || std::abs(dx) + std::abs(dy) > w + 1) continue;
      out.emplace_back(dx, dy);
    }
  }
  return out;
}

void _draw_text_outlined_run(cv::Mat& target, cv::Point2d pos, std::string_view text, const FontPtr& font,
                             const Rgba& fill, const Rgba& outline_color, int outline_width) {
  for (auto [dx, dy] : outline_offsets(outline_width)) {
    font->draw_ink(target, pos.x + dx, pos.y + dy, text, outline_color);
  }
  font->draw(target, pos.x, pos.y, text, fill);
}

void _draw_text_outlined(cv::Mat& target, cv::Point2d pos, std::string_view text, const FontPtr& font,
                         const Rgba& fill, const Rgba& outline_color, int outline_width) {
  for_each_run(pos, text, font, [&](cv::Point2d at, std::string_view run_text, const FontPtr& run_font) {
    _draw_text_outlined_run(target, at, run_text, run_font, fill, outline_color, outline_width);
  });
}

GlyphMasksPtr _get_glyph_masks(std::string_view text, const FontPtr& font, int outline_width) {
  MaskKey key{std::string(text), font, font->size(), outline_width};
  if (GlyphMasksPtr hit = mask_cache().find(key)) return hit;

  int pad = outline_width + 2;
  std::vector<PlacedRun> placed;
  TextBox bb;
  if (!text.empty()) std::tie(placed, bb) = _layout_text_runs(text, font);
  int w = std::max(1, bb.right - bb.left) + 2 * pad;
  int h = std::max(1, bb.bottom - bb.top) + 2 * pad;
  cv::Point origin(pad - bb.left, pad - bb.top);

  // The fill run by run, as the stamped variant draws it: glyphs in the text's colour into the fill mask,
  // glyphs with colours of their own into the colour image.
  const Rgba white = {255, 255, 255, 255};
  cv::Mat fill_canvas(h, w, CV_8UC4, cv::Scalar::all(0)), colour;
  for (const PlacedRun& run : placed) {
    const Coverage c = run.font->coverage(run.text, origin.x + run.x, origin.y + run.y);
    if (c.mask.empty()) continue;
    paste_colour_through_mask(fill_canvas, white, c.mask, c.x, c.y);
    if (c.colour.empty()) continue;
    if (colour.empty()) colour = cv::Mat(h, w, CV_8UC4, cv::Scalar::all(0));
    paste_colour_glyphs(colour, c.colour, 255, c.x, c.y);
  }
  cv::Mat outline_canvas(h, w, CV_8UC4, cv::Scalar::all(0));
  for (auto [dx, dy] : outline_offsets(outline_width)) {
    for (const PlacedRun& run : placed) {
      run.font->draw_ink(outline_canvas, origin.x + run.x + dx, origin.y + run.y + dy, run.text, white);
    }
  }
  auto masks = std::make_shared<GlyphMasks>();
  masks->fill_mask = alpha_of(fill_canvas);
  masks->outline_mask = alpha_of(outline_canvas);
  masks->colour = colour;
  masks->origin = origin;
  GlyphMasksPtr result = masks;
  mask_cache().store(key, result);
  return result;
}

cv::Point paste_position(cv::Point2d pos, cv::Point origin) {
  // The default rounding mode takes halves to the even neighbour.
  return {static_cast<int>(std::nearbyint(pos.x - origin.x)), static_cast<int>(std::nearbyint(pos.y - origin.y))};
}

void _draw_text_outlined_cached(cv::Mat& target, cv::Point2d pos, std::string_view text, const FontPtr& font,
                                const Rgba& fill, const Rgba& outline_color, int outline_width) {
  if (text.empty()) return;
  GlyphMasksPtr masks = _get_glyph_masks(text, font, outline_width);
  cv::Point at = paste_position(pos, masks->origin);
  if (outline_width > 0 && outline_color[3] > 0)
    paste_colour_through_mask(target, outline_color, masks->outline_mask, at.x, at.y);
  if (fill[3] > 0) {
    paste_colour_through_mask(target, fill, masks->fill_mask, at.x, at.y);
    if (!masks->colour.empty()) paste_colour_glyphs(target, masks->colour, fill[3], at.x, at.y);
  }
}

void _draw_text_shadow(cv::Mat& target, cv::Point2d pos, std::string_view text, const FontPtr& font,
                       const Rgba& fill, int shadow_offset, const Rgba& shadow_color) {
  // Run by run, so that a character the font lacks (an emoji) casts its shadow from its fallback font.
  for_each_run({pos.x + shadow_offset, pos.y + shadow_offset}, text, font,
               [&](cv::Point2d at, std::string_view run_text, const FontPtr& run_font) {
                 run_font->draw_ink(target, at.x, at.y, run_text, shadow_color);
               });
  for_each_run(pos, text, font, [&](cv::Point2d at, std::string_view run_text, const FontPtr& run_font) {
    run_font->draw(target, at.x, at.y, run_text, fill);
  });
}

std::size_t glyph_mask_cache_entries() { return mask_cache().entries(); }
std::size_t glyph_mask_cache_bytes() { return mask_cache().bytes(); }
void set_glyph_mask_cache_limit(std::size_t bytes) { mask_cache().set_limit(bytes); }

}  // namespace kovtan::motion_graphics
