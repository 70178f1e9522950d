// The drawing operations the compositors call for text layers, shape layers and masks, and the seam through
// which they reach them. Every image here is a cv::Mat of type CV_8UC4 holding R, G, B, A in that order with
// straight (not premultiplied) alpha; every operation returns a new image and never changes its input.
// Layers are the overlay pass's `Layer` records (JSON objects); the renderers read their own keys.
//
// Contracts the compositors rely on:
// - `_text_animation_state` starts from no typewriter progress, opacity_mult 1, scale_mult 1, offsets 0 and
//   applies `animation_in` during the entry and `animation_out` during the exit (their effects combine, the
//   offsets add). Entry and exit last `animation_in_duration_s` / `animation_out_duration_s`, 0.5 s when
//   absent, null or 0, and at least 0.01 s. A "slide" entry with p = local_t / entry (clamped to 0..1) adds
//   0.6 * (1 - ease_out(p)) to offset_y and lowers opacity_mult to at most ease_out(p), with
//   ease_out(p) = 1 - (1 - p)^2; a "slide" exit does the same with p = (clip_duration_s - local_t) / exit.
//   The filter-graph compositor writes the same slide as an ffmpeg expression, so the two must agree.
// - `_render_text_layer` draws the text at `scale` times its font size (scale >= 0.001) and applies the
//   state's opacity_mult, scale_mult and typewriter_progress, not its offsets (the compositor places the
//   bitmap); `base_w` is the output width in pixels. `_render_shape_layer` draws "rect", "circle" or "line".
// - `_apply_mask` limits alpha to a "circle" (the image first cropped to its centred square of side
//   min(w, h)) or a "rounded_rect" (radius_px, or max(4, min(w, h) / 8) when radius_px <= 0). Without a
//   geometry the shape fills the image; with one it is w x h times the image size (each factor >= 0.01),
//   rotated by `rotation` degrees clockwise when |rotation| > 0.01 (compositing::rotate_expand in raster.h
//   is the rotation every layer uses), centred at (cx * width, cy * height). feather_px > 0 blurs the edge
//   (Gaussian, radius feather_px) of an antialiased shape, and the image comes back larger by the feather's
//   reach on every side (same centre), so that the soft edge ramps alike across every side of every shape,
//   also where the shape runs along the image's edge. Any other mask_type returns the image unchanged.
// - Colours are parsed with compositing::_hex (compositor_tables.h) and eases come from compositing::_ease
//   (keyframes.h), so text animations ease exactly as the keyframes do.
// Errors any of them raise pass through the compositors unchanged.
//
// A build without an implementation carries a pending one that raises RenderError ("Text layers are not
// supported by this build of the engine", "Shape layers ...", "Layer masks ...") and answers false from the
// matching *_drawing_available().
//
// Thread-safety: the renderers may keep unlocked caches; call them from one thread at a time (the
// compositor's own thread). LayerDrawer itself holds no state.
#pragma once

#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "common/json.h"

namespace kovtan::compositing {

// A text layer's animation at one moment.
struct TextAnimationState {
  std::optional<double> typewriter_progress;  // absent, or 0..1 of the text revealed
  double opacity_mult = 1.0;
  double scale_mult = 1.0;
  double offset_x = 0.0;  // half frame widths, positive to the right
  double offset_y = 0.0;  // half frame heights, positive downward
};

// Where a mask sits when its keyframes move it apart from the layer, in the layer bitmap's own terms.
struct MaskGeometry {
  double cx = 0.5;        // centre as a fraction of the bitmap width (0 left edge, 1 right edge)
  double cy = 0.5;        // centre as a fraction of the bitmap height (0 top edge)
  double w = 1.0;         // mask width as a multiple of the bitmap width
  double h = 1.0;         // mask height as a multiple of the bitmap height
  double rotation = 0.0;  // degrees, clockwise on screen
};

TextAnimationState _text_animation_state(const Json& layer, double local_t, double clip_duration_s);

cv::Mat _render_text_layer(const Json& layer, double scale, int base_w, const TextAnimationState& anim_state,
                           double local_t, double clip_duration_s);

cv::Mat _render_shape_layer(const Json& layer, double scale, int base_w);

cv::Mat _apply_mask(const cv::Mat& layer_img, const std::string& mask_type, int radius_px = 0,
                    double feather_px = 0.0, const std::optional<MaskGeometry>& mask_geometry = std::nullopt);

// Whether this build draws text layers, shape layers and masks (false while the pending versions stand).
bool text_drawing_available();
bool shape_drawing_available();
bool mask_drawing_available();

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
