#include "compositing/layer_drawing.h"

namespace kovtan::compositing {

TextAnimationState LayerDrawer::text_animation_state(const Json& layer, double local_t,
                                                     double clip_duration_s) const {
  return _text_animation_state(layer, local_t, clip_duration_s);
}

cv::Mat LayerDrawer::render_text_layer(const Json& layer, double scale, int base_w,
                                       const TextAnimationState& anim_state, double local_t,
                                       double clip_duration_s) const {
  return _render_text_layer(layer, scale, base_w, anim_state, local_t, clip_duration_s);
}

cv::Mat LayerDrawer::render_shape_layer(const Json& layer, double scale, int base_w) const {
  return _render_shape_layer(layer, scale, base_w);
}

cv::Mat LayerDrawer::apply_mask(const cv::Mat& layer_img, const std::string& mask_type, int radius_px,
                                double feather_px, const std::optional<MaskGeometry>& mask_geometry) const {
  return _apply_mask(layer_img, mask_type, radius_px, feather_px, mask_geometry);
}

const LayerDrawer& builtin_layer_drawer() {
  static const LayerDrawer drawer;
  return drawer;
}

}  // namespace kovtan::compositing
