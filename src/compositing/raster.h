// Raster operations on RGBA images (cv::Mat CV_8UC4, R, G, B, A, straight alpha) that the layer step and the
// mask operation share: Lanczos resizing, rotation that grows the canvas, the alpha lookup that fades a
// layer, and straight-alpha source-over compositing with clipping. Resampling works on premultiplied values,
// so transparent pixels never bleed their colour into the edges of what they surround.
// Thread-safety: pure functions; inputs are never changed unless the name says so (scale_alpha_in_place,
// composite_over).
#pragma once

#include <opencv2/core.hpp>

namespace kovtan::compositing {

// `rgba` resized to width x height (both >= 1) with Lanczos resampling; a same-size request is a copy.
cv::Mat resize_lanczos(const cv::Mat& rgba, int width, int height);

// `rgba` turned about its centre by `degrees` clockwise on screen with bicubic resampling. The result grows
// to the bounding box of the turned picture; pixels the picture does not cover are fully transparent (all
// four channels 0). Turns of exactly 0 still return a copy; callers decide their own threshold.
cv::Mat rotate_expand(const cv::Mat& rgba, double degrees);

// Every alpha value a becomes trunc(a * opacity) through a 256-entry table (255 at 0.5 -> 127, 1 -> 0).
void scale_alpha_in_place(cv::Mat& rgba, double opacity);

// Draws `src` over `canvas` with its top-left corner at (x, y), source-over with straight alpha; whatever
// falls outside the canvas is clipped, a placement wholly outside changes nothing.
void composite_over(cv::Mat& canvas, const cv::Mat& src, int x, int y);

// Throws std::invalid_argument unless `img` is a non-empty CV_8UC4 image; `what` names it in the message.
void require_rgba(const cv::Mat& img, const char* what);

}  // namespace kovtan::compositing
