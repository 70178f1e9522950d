// Keyframes and easing: how a layer moves, scales, turns, fades and masks itself over its local time.
// A keyframe is a JSON object with `t` (seconds from the layer's start, required) and optional numbers `x`,
// `y` (half frame sizes from the centre, y downward), `scale`, `rotation` (degrees clockwise), `opacity`,
// `mask_x`, `mask_y`, `mask_w`, `mask_h`, `mask_rotation` (defaulting to the same keyframe's x, y, scale,
// scale, rotation) and `mask_feather_px`, plus `ease`, the curve of the span that ends at this keyframe.
// `_interp_keyframes` holds the first keyframe before its time and the last after its time, and in between
// eases every field with the target keyframe's curve; nothing is clamped (opacity included) and rotation
// goes the long way round when told to (350 -> 10 passes 180).
// Failures: a keyframe without `t` and a field present but not a number (null, text, true/false) throw
// std::invalid_argument naming the key. Thread-safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/json.h"

namespace kovtan::compositing {

// Lookup key (lower-cased, without "_", "-" and " ") -> canonical curve name.
extern const std::map<std::string, std::string> EASE_ALIASES;

// The canonical name of an easing curve. null, "", false and 0 give "linear"; mixed case, underscores,
// hyphens and blanks are ignored for the six known curves; any other name comes back lower-cased as written.
std::string normalize_ease(const Json& name);
std::string normalize_ease(std::string_view name);

// The curve `name` at t, unclamped: linear t, ease_in t², ease_out 1-(1-t)², ease_in_out t²(3-2t), a
// four-arc bounce, and elastic 2^(-10t)·sin((t-0.075)·2π/0.3)+1 (exactly t at 0 and 1). Unknown names: t.
double _ease(const Json& name, double t);
double _ease(std::string_view name, double t);

// a + (b - a) * t, in that form.
double _lerp(double a, double b, double t);

// A layer's transform at one moment.
struct LayerTransform {
  double x = 0.0;
  double y = 0.0;
  double scale = 1.0;
  double rotation = 0.0;
  double opacity = 1.0;
  double mask_x = 0.0;
  double mask_y = 0.0;
  double mask_w = 1.0;
  double mask_h = 1.0;
  double mask_rotation = 0.0;
  double mask_feather_px = 0.0;

  // The eleven members in the order above.
  Json to_json() const;
  friend bool operator==(const LayerTransform&, const LayerTransform&) = default;
};

// One keyframe's values with the defaults filled in.
LayerTransform _normalize_xf(const Json& kf);

// The transform at layer-local time t (seconds). An empty list gives the identity; a not-a-number time gives
// the last keyframe. The caller's list is not changed.
LayerTransform _interp_keyframes(const Json& keyframes, double t);

// The list a layer without `keyframes` is composited with: one keyframe t 0, x 0, y 0, scale 1, rotation 0,
// opacity 1 (a new list each call).
Json default_keyframes();

// The value of `key` in a keyframe as a number: `fallback` when absent, std::invalid_argument when present
// but not a number.
double keyframe_number(const Json& kf, const char* key, double fallback);

// The keyframe's `t`; std::invalid_argument when it is missing or not a number.
double keyframe_time(const Json& kf);

// A copy of the keyframe list sorted by `t`, ascending and stable. Throws std::invalid_argument when the
// list is not an array of objects or a keyframe lacks a numeric `t`.
Json sorted_keyframes(const Json& keyframes);

}  // namespace kovtan::compositing
