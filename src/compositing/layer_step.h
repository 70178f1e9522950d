// The frame-by-frame compositor's per-layer step: one prepared layer (LayerSpec) drawn onto one output frame.
// At output time t the layer is visible on the frames of shown_frames(start_time, end_time, fps) (layer_timing.h:
// [start, end), a layer shorter than a frame on the frame its start falls in). Its transform comes from the
// keyframes at local time max(0, t - start_time) (scale at least 0.001). The bitmap is, in order: a
// copy of the cached bitmap of a static text or shape layer; a freshly drawn text or shape bitmap (cached
// when static); or media frame _layer_frame_index(local_t, fps), held at frame_count - 1, Lanczos-resized to
// max(1, trunc(w * scale)) x max(1, trunc(h * scale)). Then: rotation when |rotation| > 0.01 degrees
// (rotate_expand), the mask when the layer has one (with a MaskGeometry only when the keyframes move the
// mask apart from the layer), opacity clamped to 0..1 applied through the alpha table when 0.001 < opacity
// < 0.999, and straight-alpha compositing with the bitmap's centre at (W/2 + (x + dx) W/2, H/2 + (y + dy) H/2),
// the top-left corner truncated toward zero, clipped to the canvas; at opacity <= 0.001 nothing is drawn.
// dx, dy are the text animation state's offsets when one was computed for this frame.
// Errors of the drawer, the frame source and the raster operations pass through unchanged.
// Thread-safety: runs on the compositor's thread; the cache belongs to one compositing call.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "common/json.h"
#include "compositing/keyframes.h"
#include "compositing/layer_drawing.h"

namespace kovtan::compositing {

struct LayerSpec {
  std::string type;  // "text", "shape" or "media" (video, image and rendered-scene layers)
  Json raw;          // text and shape: the layer record handed to the renderer
  double start_time = 0.0;
  double end_time = 0.0;
  Json keyframes = Json::array();
  std::string mask = "none";  // "none", "circle", "rounded_rect"; other values go to the mask operation as is
  int radius_px = 0;
  bool static_eligible = false;  // text and shape: the bitmap is the same on every frame
  // media: frame n of the source (RGBA, read-only, never empty for a source that delivered a frame) and the
  // number of frames the source is taken to have.
  std::function<cv::Mat(long long)> frames;
  long long frame_count = 0;
  // media: the source is one still picture, so its bitmap at one size is the same on every frame.
  bool still = false;
};

// Spec index -> bitmap as the renderer returned it, or a still's frame at the size last drawn (before
// rotation, mask and opacity).
using StaticBitmapCache = std::map<std::size_t, cv::Mat>;

// The mask geometry of a transform, or nullopt when the mask follows the layer (scale: the clamped scale).
std::optional<MaskGeometry> mask_geometry_of(const LayerTransform& xf, double scale);

// The media frame shown at local time `local_t` (>= 0): the whole part of local_t × fps, except that a
// product within 1e-6 of a whole number counts as that number, so the rounding of t − start never shows the
// frame before the one whose time has come.
long long _layer_frame_index(double local_t, double fps);

// Draws `spec` (at `index` in the layer list) onto `canvas` (W x H RGBA, or RGB for an opaque canvas; see
// composite_over) at output time t. Frames of the source are only read.
void render_layer_frame(cv::Mat& canvas, const LayerSpec& spec, std::size_t index, double t, int W, int H, double fps,
                        StaticBitmapCache& cache, const LayerDrawer& drawer = builtin_layer_drawer());

}  // namespace kovtan::compositing
