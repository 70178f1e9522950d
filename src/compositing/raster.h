// Raster operations on RGBA images (cv::Mat CV_8UC4, R, G, B, A, straight alpha) that the layer step and the
// mask operation share: Lanczos resizing, rotation that grows the canvas, the alpha lookup that fades a
// layer, and straight-alpha source-over compositing with clipping. Resampling works on premultiplied values,
// so transparent pixels never bleed their colour into the edges of what they surround (an opaque picture
// skips the multiplication, which would change nothing).
// Thread-safety: pure functions; inputs are never changed unless the name says so (scale_alpha_in_place,
// composite_over).
#pragma once

#include <array>

#include <opencv2/core.hpp>

namespace kovtan::compositing {

// `rgba` resized to width x height (both >= 1) with Lanczos resampling; a same-size request is a copy.
cv::Mat resize_lanczos(const cv::Mat& rgba, int width, int height);

// `rgba` turned about its centre by `degrees` clockwise on screen with bicubic resampling. The result grows
// to the bounding box of the turned picture; pixels the picture does not cover are fully transparent (all
// four channels 0). Turns of exactly 0 still return a copy; callers decide their own threshold.
cv::Mat rotate_expand(const cv::Mat& rgba, double degrees);

// The fade table of `opacity`: alpha a becomes trunc(a * opacity), clamped to 0..255 (255 at 0.5 -> 127,
// 1 -> 0).
using AlphaTable = std::array<unsigned char, 256>;
AlphaTable alpha_table(double opacity);

// Every alpha value a of `rgba` becomes alpha_table(opacity)[a].
void scale_alpha_in_place(cv::Mat& rgba, double opacity);

// Draws `src` over `canvas` with its top-left corner at (x, y), source-over with straight alpha; whatever
// falls outside the canvas is clipped, a placement wholly outside changes nothing. With `alpha`, src's alpha
// a counts as (*alpha)[a], exactly as if scale_alpha_in_place had been applied to src first. The canvas is
// RGBA, or RGB for an opaque one (alpha 255 everywhere, which compositing keeps): both give the same colours.
void composite_over(cv::Mat& canvas, const cv::Mat& src, int x, int y, const AlphaTable* alpha = nullptr);

// Copies the colour channels of `rgba` into `rgb` (made W x H, 3 channels); true when every alpha was 255.
bool rgba_to_opaque_rgb(const cv::Mat& rgba, cv::Mat& rgb);

// Throws std::invalid_argument unless `img` is a non-empty CV_8UC4 image; `what` names it in the message.
void require_rgba(const cv::Mat& img, const char* what);

}  // namespace kovtan::compositing
