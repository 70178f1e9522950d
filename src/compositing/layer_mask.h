// Layer masks over images as layer_drawing.h describes them. `_apply_mask` limits alpha to a "circle" (the
// image first cropped to its centred square of side min(w, h)) or a "rounded_rect" (radius_px, or
// max(4, min(w, h) / 8) when radius_px <= 0). Without a geometry the shape fills the image; with one it is
// w x h times the image size (each factor >= 0.01), rotated by `rotation` degrees clockwise when
// |rotation| > 0.01 (compositing::rotate_expand in raster.h is the rotation every layer uses), centred at
// (cx * width, cy * height). feather_px > 0 blurs the edge (Gaussian, radius feather_px) of an antialiased
// shape, and the image comes back larger by the feather's reach on every side (same centre), so that the soft
// edge ramps alike across every side of every shape, also where the shape runs along the image's edge. Any
// other mask_type returns the image unchanged.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace kovtan::compositing {

// Where a mask sits when its keyframes move it apart from the layer, in the layer bitmap's own terms.
struct MaskGeometry {
  double cx = 0.5;        // centre as a fraction of the bitmap width (0 left edge, 1 right edge)
  double cy = 0.5;        // centre as a fraction of the bitmap height (0 top edge)
  double w = 1.0;         // mask width as a multiple of the bitmap width
  double h = 1.0;         // mask height as a multiple of the bitmap height
  double rotation = 0.0;  // degrees, clockwise on screen
};

cv::Mat _apply_mask(const cv::Mat& layer_img, const std::string& mask_type, int radius_px = 0,
                    double feather_px = 0.0, const std::optional<MaskGeometry>& mask_geometry = std::nullopt);

}  // namespace kovtan::compositing
