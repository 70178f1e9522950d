#include "compositing/layer_step.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "compositing/layer_timing.h"
#include "compositing/raster.h"

namespace kovtan::compositing {

std::optional<MaskGeometry> mask_geometry_of(const LayerTransform& xf, double scale) {
  const bool apart = xf.mask_x != xf.x || xf.mask_y != xf.y || xf.mask_w != scale || xf.mask_h != scale ||
                     xf.mask_rotation != xf.rotation;
  if (!apart) return std::nullopt;
  return MaskGeometry{0.5 + xf.mask_x / 2, 0.5 + xf.mask_y / 2, xf.mask_w / scale, xf.mask_h / scale,
                      xf.mask_rotation};
}

long long _layer_frame_index(double local_t, double fps) {
  // local_t comes from two rounded seconds (t − start), so a whole frame number can arrive a hair below
  // itself: (40/30 − 0.5) × 30 is 24.999999999999996. Truncating that would show the previous source frame,
  // where the filter-graph compositor, which compares exact timestamps, shows frame 25.
  const double frames = local_t * fps;
  const double nearest = std::nearbyint(frames);
  if (std::abs(frames - nearest) <= kWholeFrameTolerance) return static_cast<long long>(nearest);
  return static_cast<long long>(std::trunc(frames));
}

namespace {

struct Bitmap {
  cv::Mat img;
  double dx = 0.0, dy = 0.0;
};

// The layer's picture for this frame, before rotation, mask and opacity; an empty image draws nothing.
Bitmap layer_bitmap(const LayerSpec& spec, std::size_t index, double local_t, double scale, int W, double fps,
                    StaticBitmapCache& cache, const LayerDrawer& drawer) {
  Bitmap b;
  if (spec.static_eligible) {
    if (auto it = cache.find(index); it != cache.end()) {
      b.img = it->second.clone();
      return b;
    }
  }
  if (spec.type == "text" || spec.type == "shape") {
    if (spec.type == "text") {
      const double clip_duration_s = spec.end_time - spec.start_time;
      TextAnimationState state = drawer.text_animation_state(spec.raw, local_t, clip_duration_s);
      b.img = drawer.render_text_layer(spec.raw, scale, W, state, local_t, clip_duration_s);
      b.dx = state.offset_x;
      b.dy = state.offset_y;
    } else {
      b.img = drawer.render_shape_layer(spec.raw, scale, W);
    }
    require_rgba(b.img, "a drawn layer");
    if (spec.static_eligible) cache[index] = b.img.clone();
    return b;
  }
  long long n = _layer_frame_index(local_t, fps);
  if (n >= spec.frame_count) n = spec.frame_count - 1;
  if (n < 0) return b;
  if (!spec.frames) throw std::runtime_error("a media layer has no frame source");
  cv::Mat frame = spec.frames(n);
  if (frame.empty()) throw std::runtime_error("the layer's source delivered no frame");
  require_rgba(frame, "a layer frame");
  const int w = std::max(1, static_cast<int>(frame.cols * scale));
  const int h = std::max(1, static_cast<int>(frame.rows * scale));
  // At its own size the source frame is used as it is: nothing below draws into the bitmap.
  if (w == frame.cols && h == frame.rows) {
    b.img = frame;
    return b;
  }
  // A still resized once serves every frame at that size.
  if (spec.still) {
    auto it = cache.find(index);
    if (it != cache.end() && it->second.cols == w && it->second.rows == h) {
      b.img = it->second;
      return b;
    }
  }
  b.img = resize_lanczos(frame, w, h);
  if (spec.still) cache[index] = b.img;
  return b;
}

}  // namespace

void render_layer_frame(cv::Mat& canvas, const LayerSpec& spec, std::size_t index, double t, int W, int H, double fps,
                        StaticBitmapCache& cache, const LayerDrawer& drawer) {
  if (!shows_at(shown_frames(spec.start_time, spec.end_time, fps), t, fps)) return;
  // A frame that counts as the start's although its time lies a hair (or, for a layer shorter than a frame,
  // up to a frame) before it shows the layer as it starts.
  const double local_t = std::max(0.0, t - spec.start_time);
  const LayerTransform xf = _interp_keyframes(spec.keyframes, local_t);
  const double scale = std::max(xf.scale, 0.001);
  Bitmap b = layer_bitmap(spec, index, local_t, scale, W, fps, cache, drawer);
  if (b.img.empty()) return;
  if (std::abs(xf.rotation) > 0.01) b.img = rotate_expand(b.img, xf.rotation);
  if (spec.mask != "none") {
    b.img = drawer.apply_mask(b.img, spec.mask, spec.radius_px, xf.mask_feather_px, mask_geometry_of(xf, scale));
    require_rgba(b.img, "a masked layer");
  }
  const double opacity = std::clamp(xf.opacity, 0.0, 1.0);
  // The fade is applied while compositing, so the bitmap (perhaps the source's own frame) stays untouched.
  std::optional<AlphaTable> fade;
  if (opacity > 0.001 && opacity < 0.999) fade = alpha_table(opacity);
  const double cx = W / 2.0 + (xf.x + b.dx) * W / 2.0;
  const double cy = H / 2.0 + (xf.y + b.dy) * H / 2.0;
  const double px = std::trunc(cx - b.img.cols / 2.0), py = std::trunc(cy - b.img.rows / 2.0);
  if (opacity <= 0.001) return;
  // Placements far beyond any canvas draw nothing; keep them out of int arithmetic.
  if (!std::isfinite(px) || !std::isfinite(py) || std::abs(px) > 1e9 || std::abs(py) > 1e9) return;
  composite_over(canvas, b.img, static_cast<int>(px), static_cast<int>(py), fade ? &*fade : nullptr);
}

}  // namespace kovtan::compositing
