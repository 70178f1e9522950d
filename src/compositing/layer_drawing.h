// The drawing operations the compositors call for text layers, shape layers and masks, and the seam through
// which they reach them. Every image here is a cv::Mat of type CV_8UC4 holding R, G, B, A in that order with
// straight (not premultiplied) alpha; every operation returns a new image and never changes its input.
// Layers are the overlay pass's `Layer` records (JSON objects); the renderers read their own keys.
//
// Each operation states its contract in its own header: the whole-layer text animation in text_animation.h,
// text bitmaps in text_layer.h, shape bitmaps in shape_layer.h and masks in layer_mask.h. Errors any of them
// raise pass through the compositors unchanged.
//
// Thread-safety: the renderers may keep unlocked caches; call them from one thread at a time (the
// compositor's own thread). LayerDrawer itself holds no state.
#pragma once

#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "common/json.h"
#include "compositing/layer_mask.h"
#include "compositing/shape_layer.h"
#include "compositing/text_animation.h"
#include "compositing/text_layer.h"

namespace kovtan::compositing {

// The seam the layer step draws through. The base class forwards to the operations above; tests derive
// from it to count or fake drawing.
class LayerDrawer {
 public:
  virtual ~LayerDrawer() = default;
  virtual TextAnimationState text_animation_state(const Json& layer, double local_t,
                                                  double clip_duration_s) const;
  virtual cv::Mat render_text_layer(const Json& layer, double scale, int base_w,
                                    const TextAnimationState& anim_state, double local_t,
                                    double clip_duration_s) const;
  virtual cv::Mat render_shape_layer(const Json& layer, double scale, int base_w) const;
  virtual cv::Mat apply_mask(const cv::Mat& layer_img, const std::string& mask_type, int radius_px,
                             double feather_px, const std::optional<MaskGeometry>& mask_geometry) const;
};

// The drawer that forwards to this build's operations.
const LayerDrawer& builtin_layer_drawer();

}  // namespace kovtan::compositing
