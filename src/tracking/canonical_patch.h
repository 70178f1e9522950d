// Canonical patches: a quad's content resampled into an upright cw x ch rectangle, canonical corner i on
// quad corner i (on the centres of the patch's outermost pixels), so that rotation, scale and perspective
// are taken out before two appearances are compared with `_ncc`. Thread-safety: pure functions.
#pragma once

#include <opencv2/core.hpp>

#include "tracking/quad.h"

namespace kovtan::trackpro {

struct CanonSize {
  int cw = 16;
  int ch = 16;
  bool operator==(const CanonSize&) const = default;
};

// The mean top/bottom edge length and mean left/right edge length scaled so the longer becomes
// `long_side`, each rounded half to even and raised to at least 16. Single precision. Throws
// std::invalid_argument for a corner that is not finite.
CanonSize _canon_size(const Quad& q, int long_side);

// (0, 0), (cw - 1, 0), (cw - 1, ch - 1), (0, ch - 1).
Quad _canon_corners(int cw, int ch);

// The 3x3 CV_64F homography carrying canonical patch coordinates to frame coordinates, corner i exactly to
// quad corner i.
cv::Mat _canon_h(const Quad& q, int cw, int ch);

// The ch x cw patch of `img` under q, bilinear, positions off the frame taking the nearest edge pixel. Keeps
// the frame's element type and channels (so it also cuts colour patches).
cv::Mat _patch(const cv::Mat& img, const Quad& q, int cw, int ch);

// Zero-mean normalised cross-correlation in [-1, 1]: 1 for patches equal up to a positive gain and an
// offset, -1 for inverted ones. 0.0 when either is empty, the shapes (rows, columns, channels) differ, or
// either patch is uniform. Works on any element type; deviations are single precision, sums are double.
double _ncc(const cv::Mat& a, const cv::Mat& b);

}  // namespace kovtan::trackpro
