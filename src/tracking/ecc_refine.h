// ECC refinement: snap a quad onto a reference patch. The quad's canonical patch is cut from the current grey
// frame at the reference's size, aligned to the reference by an affine ECC, and the quad's corners move by
// the alignment found. Every way the alignment can go wrong (solver error, weak correlation, a corner moving
// too far) leaves the quad as it was, so the caller keeps its own estimate. Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include <opencv2/core.hpp>

#include "tracking/quad.h"

namespace kovtan::trackpro {

// Scale and angle (radians, [-pi, pi]) of the 2x2 part of a CV_32F or CV_64F matrix: s = sqrt of the
// determinant (at least sqrt(1e-9), so a collapsed or mirrored warp gives ~3.16e-05), angle of the nearest
// rotation. Products in the matrix's element type.
std::pair<double, double> _similarity_of(const cv::Mat& A);

// The decision half of the refinement, given the ECC result: `warp` (2x3, reference patch to current patch
// coordinates) and its correlation `cc`. Outside "perspective" the warp is reduced to a turn and uniform
// scale about the patch centre that lands the centre where the warp does (shear dropped). Returns the
// moved quad, or nullopt when cc < min_cc or a canonical corner moves more than max_shift * max(cw, ch)
// (equality is accepted in both tests).
std::optional<Quad> _ecc_apply(const Quad& quad, int cw, int ch, const cv::Mat& warp, double cc,
                               std::string_view mode, double min_cc, double max_shift);

// `ref` is an 8-bit grey ch x cw patch; `gray` the 8-bit grey frame. Returns the refined quad or `quad`.
Quad _ecc_refine(const cv::Mat& ref, const cv::Mat& gray, const Quad& quad, std::string_view mode, double min_cc,
                 double max_shift = 0.12);

}  // namespace kovtan::trackpro
