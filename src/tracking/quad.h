// Quads: the four corners of a tracked region in pixels of the tracking frame (x right, y down), in the
// order top-left, top-right, bottom-right, bottom-left of the marked box. The order is one of identity:
// every transform maps corner i to corner i, so edge 0->1 stays the top edge and gives the rotation.
// All arithmetic is single precision, as the corners are; reductions are returned as doubles.
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

namespace kovtan::trackpro {

using Quad = std::array<cv::Point2f, 4>;

// The box (x0, y0, x1, y1), fractions of W and H, as corners (x0W, y0H), (x1W, y0H), (x1W, y1H), (x0W, y1H):
// products in double, stored as floats; nothing clamped or reordered, so the full box reaches (W, H).
// Throws std::invalid_argument unless the box holds exactly four values.
Quad _quad_from_box(std::span<const double> box_norm, double W, double H);

// Shoelace area of the points taken as a polygon in row order; >= 0, independent of the winding.
double _area(std::span<const cv::Point2f> pts);

// Strictly convex in either winding: all four turn signs > 0 or all < 0. Collinear or equal corners and
// NaN coordinates give false.
bool _convex(const Quad& q);

// Angle of the top edge (corner 0 to 1) in degrees, in [-180, 180]; positive means turned clockwise on
// screen. Equal corners 0 and 1 give 0.
double _edge_angle(const Quad& q);

// Points mapped through M: a 2x3 matrix is affine, any other shape goes to a perspective map (which
// OpenCV accepts only as 3x3, throwing cv::Exception otherwise). `pts` may be N x 2, N x 1 x 2 (two
// channels) or any array of 2N numbers; the result is a new N x 2 CV_32F array in input order.
cv::Mat _apply(const cv::Mat& M, const cv::Mat& pts);
std::vector<cv::Point2f> _apply(const cv::Mat& M, const std::vector<cv::Point2f>& pts);
Quad _apply(const cv::Mat& M, const Quad& q);

// Bounding box (x_min, y_min, x_max, y_max) of a quad, single precision.
std::array<double, 4> _bounding_box(const Quad& q);

// A quad as a 4 x 2 CV_32F matrix (a copy) and back.
cv::Mat quad_mat(const Quad& q);
Quad quad_from_mat(const cv::Mat& m);

// Mean of the four corners, summed in order and divided by 4 in single precision.
cv::Point2f quad_centre(const Quad& q);

}  // namespace kovtan::trackpro
