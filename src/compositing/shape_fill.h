// Filled shapes on 8-bit grey canvases, drawn by coverage of pixel centres without smoothing: the paint
// replaces pixels, so a shape's edge is exactly the pixels whose centres lie inside it. Boxes are inclusive
// pixel boxes from (0, 0) to (w - 1, h - 1), that is the continuous rectangle [0, w] × [0, h].
// Thread-safety: pure functions.
#pragma once

#include <opencv2/core.hpp>

namespace kovtan::compositing {

// A w × h canvas of 0 with the inscribed ellipse painted `value`.
cv::Mat filled_ellipse(int w, int h, unsigned char value = 255);

// A w × h canvas of 0 with a rounded rectangle over the whole box painted `value`; corners are quarter
// circles of radius r (at most half the shorter side, which makes a pill).
cv::Mat filled_rounded_rect(int w, int h, int r, unsigned char value = 255);

// The same two shapes (255 inside) with their edges antialiased: a pixel the edge crosses holds the share of
// it that lies inside, counted on an 8 x 8 grid of sample points. Blurred, their soft edges stay as round
// along the diagonals as along the axes, where a hard edge's stair steps would leave the diagonals short.
cv::Mat smooth_ellipse(int w, int h);
cv::Mat smooth_rounded_rect(int w, int h, int r);

// alpha · mask / 255 rounded to the nearest integer (never a tie, so the integer form is exact).
inline unsigned char masked_alpha(int alpha, int mask) { return static_cast<unsigned char>((alpha * mask + 127) / 255); }

// The side a drawn bitmap may not exceed; larger requests fail instead of allocating.
inline constexpr int kMaxDrawnSide = 16384;

}  // namespace kovtan::compositing
