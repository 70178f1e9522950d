// Layer masks: a layer bitmap's alpha cut to a circle or a rounded rectangle, optionally feathered and
// optionally with a mask shape of its own size, place and rotation inside the bitmap.
//
// A feathered shape whose edge runs along the bitmap's own edge would have the outer half of its soft edge
// cut flat there (a rounded rectangle over the whole bitmap would keep hard straight sides), so a feathered
// mask first widens the bitmap by the feather's reach on every side: the layer's own pixels where it has
// them (beyond a circle's square), its edge pixels continued beyond. The shape keeps its size and place
// relative to the bitmap, and the result is larger by twice the reach with the same centre, so the soft
// edge ramps alike across every side. The shape is drawn antialiased before it is blurred, so that its soft
// edge is as round on the diagonals as on the axes.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "compositing/layer_mask.h"
#include "compositing/raster.h"
#include "compositing/shape_fill.h"

namespace kovtan::compositing {

namespace {

int auto_radius(int radius_px, int w, int h) { return radius_px > 0 ? radius_px : std::max(4, std::min(w, h) / 8); }

cv::Mat shape_mask(const std::string& type, int w, int h, int radius_px) {
  return type == "circle" ? filled_ellipse(w, h) : filled_rounded_rect(w, h, auto_radius(radius_px, w, h));
}

int mask_side(double size, double fraction, const char* key) {
  const double side = std::trunc(size * std::max(fraction, 0.01));
  if (!(side <= kMaxDrawnSide)) throw RenderError(std::string("A layer mask's ") + key + " is too large to draw");
  return std::max(1, static_cast<int>(side));
}

// The mask canvas turned clockwise with the layers' own bicubic rotation (uncovered corners 0).
cv::Mat rotate_mask(const cv::Mat& grey, double degrees) {
  cv::Mat rgba(grey.size(), CV_8UC4, cv::Scalar(255, 255, 255, 0));
  cv::insertChannel(grey, rgba, 3);
  const cv::Mat turned = rotate_expand(rgba, degrees);
  cv::Mat alpha;
  cv::extractChannel(turned, alpha, 3);
  return alpha;
}

// The shape with its edge antialiased, for a mask that is blurred next.
cv::Mat smooth_shape_mask(const std::string& type, int w, int h, int radius_px) {
  return type == "circle" ? smooth_ellipse(w, h) : smooth_rounded_rect(w, h, auto_radius(radius_px, w, h));
}

// The share of a Gaussian of radius `sigma` that falls between `a` and `b` along one axis.
double gaussian_share(double a, double b, double sigma) {
  return 0.5 * (std::erfc(-b / (sigma * std::numbers::sqrt2)) - std::erfc(-a / (sigma * std::numbers::sqrt2)));
}

// How far a Gaussian feather of `feather_px` visibly spreads: the outermost pixel centres of the widened
// bitmap lie three radii beyond the shape's edge, where the blurred mask is below half a level, so that the
// soft edge has faded to nothing before the bitmap ends, however small the shape is beside the feather.
// Never so far that the widened bitmap passes the largest drawable side. A shape within a w x h box that a
// feather spreads so thin that even the blur's peak stays below half a level (the blurred box is the
// product of one share along each axis) leaves nothing to see: one pixel, so that the blur continues an
// empty border, instead of a bitmap many radii wide. A mask shape of its own geometry may lie anywhere, so
// it always takes the three radii.
int feather_reach(double feather_px, int w, int h, bool shape_within) {
  if (!(feather_px > 0)) return 0;
  const double peak =
      255.0 * gaussian_share(-w / 2.0, w / 2.0, feather_px) * gaussian_share(-h / 2.0, h / 2.0, feather_px);
  if (shape_within && peak < 0.5) return 1;
  const double room = std::max(1, (kMaxDrawnSide - std::max(w, h)) / 2);
  return static_cast<int>(std::min(std::ceil(3.0 * feather_px + 0.5), room));
}

}  // namespace

cv::Mat _apply_mask(const cv::Mat& layer_img, const std::string& mask_type, int radius_px, double feather_px,
                    const std::optional<MaskGeometry>& mask_geometry) {
  if (mask_type != "circle" && mask_type != "rounded_rect") return layer_img;
  require_rgba(layer_img, "masked layer");
  cv::Mat cut = layer_img;
  if (mask_type == "circle") {
    const int side = std::min(layer_img.cols, layer_img.rows);
    cut = layer_img(cv::Rect((layer_img.cols - side) / 2, (layer_img.rows - side) / 2, side, side));
  }
  const int reach = feather_reach(feather_px, cut.cols, cut.rows, !mask_geometry);
  cv::Mat img;
  if (reach > 0) {
    // On a view of the layer the border takes the layer's pixels beyond the square before continuing edges.
    cv::copyMakeBorder(cut, img, reach, reach, reach, reach, cv::BORDER_REPLICATE);
  } else {
    img = cut.clone();
  }
  // The shape is placed on the bitmap as it was before widening: `inner`.
  const cv::Rect inner(reach, reach, cut.cols, cut.rows);
  const bool feathered = feather_px > 0;
  cv::Mat mask(img.rows, img.cols, CV_8UC1, cv::Scalar(0));
  if (!mask_geometry) {
    const cv::Mat shape = feathered ? smooth_shape_mask(mask_type, inner.width, inner.height, radius_px)
                               : shape_mask(mask_type, inner.width, inner.height, radius_px);
    shape.copyTo(mask(inner));
  } else {
    const MaskGeometry& g = *mask_geometry;
    const int W = inner.width, H = inner.height;
    const int sw = mask_side(W, g.w, "mask_w"), sh = mask_side(H, g.h, "mask_h");
    cv::Mat shape =
        feathered ? smooth_shape_mask(mask_type, sw, sh, radius_px) : shape_mask(mask_type, sw, sh, radius_px);
    if (std::abs(g.rotation) > 0.01) shape = rotate_mask(shape, g.rotation);
    const double cx = W * g.cx, cy = H * g.cy;
    const double px = std::trunc(cx - shape.cols / 2.0), py = std::trunc(cy - shape.rows / 2.0);
    // Paste with clipping; a placement far outside (or NaN) simply leaves the mask empty.
    if (std::abs(px) < 1e9 && std::abs(py) < 1e9) {
      const cv::Rect at(static_cast<int>(px) + reach, static_cast<int>(py) + reach, shape.cols, shape.rows);
      const cv::Rect dst = at & cv::Rect(0, 0, img.cols, img.rows);
      if (dst.area() > 0) shape(cv::Rect(dst.x - at.x, dst.y - at.y, dst.width, dst.height)).copyTo(mask(dst));
    }
  }
  if (feathered) {
    // Blurred in floating point and rounded once, so the soft edge carries no fixed-point ripple.
    cv::Mat soft;
    mask.convertTo(soft, CV_32F);
    cv::GaussianBlur(soft, soft, cv::Size(0, 0), feather_px, feather_px, cv::BORDER_REPLICATE);
    soft.convertTo(mask, CV_8U);
  }
  for (int y = 0; y < img.rows; ++y) {
    cv::Vec4b* p = img.ptr<cv::Vec4b>(y);
    const unsigned char* m = mask.ptr<unsigned char>(y);
    for (int x = 0; x < img.cols; ++x) p[x][3] = masked_alpha(p[x][3], m[x]);
  }
  return img;
}

}  // namespace kovtan::compositing
