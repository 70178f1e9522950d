// Outlined text: a string in a fill colour over an outline of a colour and a width in pixels, on an RGBA
// image (cv::Mat CV_8UC4, R, G, B, A, straight alpha). The outline of width w is the string stamped at every
// integer offset (dx, dy) with |dx| <= w, |dy| <= w and |dx| + |dy| <= w + 1, the centre excluded (2w(w + 3)
// offsets for w >= 1), visited with dx rising outside and dy rising inside; the fill goes over it.
// Mixed-script strings are drawn run by run with the fallback fonts of text_runs.h, placed as it places them.
//
// Two variants place the same outline. The stamped one draws through the font at the exact (fractional)
// position, run by run, outline then fill. The cached one renders the string once into a fill mask and an
// outline mask (the union of all stamps of all runs), keeps them, and pastes the outline colour and then the
// fill colour through them at the position snapped to whole pixels (halves to even). It leaves out the
// outline when the width is 0 or the outline's alpha is 0, and the fill when its alpha is 0.
// Colour glyphs (emoji) are filled with their own colours at the fill's alpha; the outline and the shadow
// follow their silhouettes in the outline's and the shadow's colour, as for every other glyph. The shadow,
// too, is drawn run by run.
//
// The mask cache is keyed by (text, Font identity, size, width) and holds about 256 MiB: the least recently
// used masks go first; masks handed out stay valid while their holder keeps them.
// Thread-safety: none; one drawing thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "text/font.h"

namespace kovtan::motion_graphics {

struct GlyphMasks {
  cv::Mat fill_mask;     // CV_8UC1, W x H: glyphs drawn in the fill colour
  cv::Mat outline_mask;  // CV_8UC1, W x H; the stamps only, not the string at the origin
  cv::Mat colour;        // CV_8UC4, W x H: R, G, B and coverage of colour glyphs; empty when there are none
  cv::Point origin;      // where the string's origin lies in the masks
};
using GlyphMasksPtr = std::shared_ptr<const GlyphMasks>;

inline constexpr std::size_t kGlyphMaskCacheBytes = std::size_t{256} << 20;
inline const Rgba kDefaultOutline = {0, 0, 0, 255};

// The outline offsets of width `w`, in drawing order.
std::vector<std::pair<int, int>> outline_offsets(int w);

void _draw_text_outlined_run(cv::Mat& target, cv::Point2d pos, std::string_view text, const FontPtr& font,
                             const Rgba& fill, const Rgba& outline_color, int outline_width);
void _draw_text_outlined(cv::Mat& target, cv::Point2d pos, std::string_view text, const FontPtr& font,
                         const Rgba& fill, const Rgba& outline_color = kDefaultOutline, int outline_width = 4);
GlyphMasksPtr _get_glyph_masks(std::string_view text, const FontPtr& font, int outline_width);
void _draw_text_outlined_cached(cv::Mat& target, cv::Point2d pos, std::string_view text, const FontPtr& font,
                                const Rgba& fill, const Rgba& outline_color = kDefaultOutline,
                                int outline_width = 4);
void _draw_text_shadow(cv::Mat& target, cv::Point2d pos, std::string_view text, const FontPtr& font,
                       const Rgba& fill, int shadow_offset = 6, const Rgba& shadow_color = {0, 0, 0, 180});

// Where the cached variant puts the masks' top-left corner for `pos` and `origin`.
cv::Point paste_position(cv::Point2d pos, cv::Point origin);

// The mask cache: entries, bytes held, and a limit tests can lower (0 restores the default).
std::size_t glyph_mask_cache_entries();
std::size_t glyph_mask_cache_bytes();
void set_glyph_mask_cache_limit(std::size_t bytes);

}  // namespace kovtan::motion_graphics
