// Layer masks: a layer bitmap's alpha cut to a circle or a rounded rectangle, optionally feathered and
// optionally with a mask shape of its own size, place and rotation inside the bitmap.
//
// A feathered circle that fills its square would have the outer half of its soft edge cut flat where the
// circle meets the square's sides, so the square is first widened by the feather's reach on every side: the
// layer's own pixels where it has them, its edge pixels continued beyond. The circle keeps its size and
// place, and the result is larger by twice the reach (its centre stays the square's centre). That circle is
// drawn antialiased before it is blurred, so that its soft edge is as round on the diagonals as on the axes.
#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "compositing/layer_drawing.h"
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

// A disc filling a side x side square with its edge antialiased: a pixel the circle crosses holds the share
// of it that lies inside, counted on an 8 x 8 grid of sample points. Blurred, it stays as round along the
// diagonals as along the axes, where a hard disc's stair steps would leave the diagonals short.
cv::Mat smooth_disc(int side) {
  constexpr int kGrid = 8;
  cv::Mat out(side, side, CV_8UC1);
  const double r = side / 2.0;
  for (int y = 0; y < side; ++y) {
    unsigned char* row = out.ptr<unsigned char>(y);
    for (int x = 0; x < side; ++x) {
      const double d = std::hypot(x + 0.5 - r, y + 0.5 - r);
      if (d <= r - 0.75 || d >= r + 0.75) {
        row[x] = d < r ? 255 : 0;
        continue;
      }
      int inside = 0;
      for (int sy = 0; sy < kGrid; ++sy) {
        for (int sx = 0; sx < kGrid; ++sx) {
          const double px = x + (sx + 0.5) / kGrid - r, py = y + (sy + 0.5) / kGrid - r;
          inside += px * px + py * py <= r * r;
        }
      }
      row[x] = static_cast<unsigned char>((inside * 255 + kGrid * kGrid / 2) / (kGrid * kGrid));
    }
  }
  return out;
}

// How far a Gaussian feather of `feather_px` visibly spreads (the blur's own kernel radius for 8-bit
// images), at most the square's side: past that the circle is a blur either way.
int feather_reach(double feather_px, int side) {
  if (!(feather_px > 0)) return 0;
  return static_cast<int>(std::min(std::ceil(3.0 * feather_px), static_cast<double>(side)));
}

}  // namespace

bool mask_drawing_available() { return true; }

cv::Mat _apply_mask(const cv::Mat& layer_img, const std::string& mask_type, int radius_px, double feather_px,
                    const std::optional<MaskGeometry>& mask_geometry) {
  if (mask_type != "circle" && mask_type != "rounded_rect") return layer_img;
  require_rgba(layer_img, "masked layer");
  cv::Mat img;
  int reach = 0;
  if (mask_type == "circle") {
    const int side = std::min(layer_img.cols, layer_img.rows);
    const cv::Mat square = layer_img(cv::Rect((layer_img.cols - side) / 2, (layer_img.rows - side) / 2, side, side));
    reach = mask_geometry ? 0 : feather_reach(feather_px, side);
    if (reach > 0) {
      // On a view of the layer the border takes the layer's pixels beyond the square before continuing edges.
      cv::copyMakeBorder(square, img, reach, reach, reach, reach, cv::BORDER_REPLICATE);
    } else {
      img = square.clone();
    }
  } else {
    img = layer_img.clone();
  }
  const int W = img.cols, H = img.rows;
  cv::Mat mask;
  if (!mask_geometry) {
    mask = cv::Mat(H, W, CV_8UC1, cv::Scalar(0));
    const cv::Rect inner(reach, reach, W - 2 * reach, H - 2 * reach);
    const cv::Mat shape = reach > 0 ? smooth_disc(inner.width) : shape_mask(mask_type, inner.width, inner.height, radius_px);
    shape.copyTo(mask(inner));
  } else {
    const MaskGeometry& g = *mask_geometry;
    const int sw = mask_side(W, g.w, "mask_w"), sh = mask_side(H, g.h, "mask_h");
    cv::Mat shape = shape_mask(mask_type, sw, sh, radius_px);
    if (std::abs(g.rotation) > 0.01) shape = rotate_mask(shape, g.rotation);
    mask = cv::Mat(H, W, CV_8UC1, cv::Scalar(0));
    const double cx = W * g.cx, cy = H * g.cy;
    const double px = std::trunc(cx - shape.cols / 2.0), py = std::trunc(cy - shape.rows / 2.0);
    // Paste with clipping; a placement far outside (or NaN) simply leaves the mask empty.
    if (std::abs(px) < 1e9 && std::abs(py) < 1e9) {
      const cv::Rect dst = cv::Rect(static_cast<int>(px), static_cast<int>(py), shape.cols, shape.rows) &
                           cv::Rect(0, 0, W, H);
      if (dst.area() > 0) {
        shape(cv::Rect(dst.x - static_cast<int>(px), dst.y - static_cast<int>(py), dst.width, dst.height))
            .copyTo(mask(dst));
      }
    }
  }
  if (feather_px > 0) {
    // Blurred in floating point and rounded once, so the soft edge carries no fixed-point ripple.
    cv::Mat soft;
    mask.convertTo(soft, CV_32F);
    cv::GaussianBlur(soft, soft, cv::Size(0, 0), feather_px, feather_px, cv::BORDER_REPLICATE);
    soft.convertTo(mask, CV_8U);
  }
  for (int y = 0; y < H; ++y) {
    cv::Vec4b* p = img.ptr<cv::Vec4b>(y);
    const unsigned char* m = mask.ptr<unsigned char>(y);
    for (int x = 0; x < W; ++x) p[x][3] = masked_alpha(p[x][3], m[x]);
  }
  return img;
}

}  // namespace kovtan::compositing
