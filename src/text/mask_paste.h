// Paste through a mask: a source placed with its top-left corner at an integer position of a target image is
// mixed into the target by a mask of the source's size. For every source pixel that lands inside the target,
// every channel of the target (alpha included) moves linearly toward the source's channel by the mask value
// m: 0 keeps the target, 255 copies the source, values between mix in proportion (rounded to nearest).
// Whatever falls outside the target is clipped; a placement wholly outside changes nothing.
// Images are cv::Mat CV_8UC4 (R, G, B, A, straight alpha); masks CV_8UC1, or CV_8UC4 whose alpha is the mask.
// Thread-safety: pure functions apart from the target they write.
#pragma once

#include <opencv2/core.hpp>

#include "text/font.h"

namespace kovtan::motion_graphics {

// Throws std::invalid_argument when the types or sizes do not fit.
void paste_through_mask(cv::Mat& target, const cv::Mat& source, const cv::Mat& mask, int x, int y);

// The same with a source of one colour everywhere: no source image is made.
void paste_colour_through_mask(cv::Mat& target, const Rgba& colour, const cv::Mat& mask, int x, int y);

// Glyphs with colours of their own (RGBA, alpha their coverage): each pixel's own red, green and blue at
// alpha `alpha`, pasted through its coverage, as a text colour is pasted through a glyph mask.
void paste_colour_glyphs(cv::Mat& target, const cv::Mat& glyphs, int alpha, int x, int y);

}  // namespace kovtan::motion_graphics
