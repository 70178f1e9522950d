// Opacity, fade and slide as ffmpeg filter text for the filter-graph compositor. `_opacity_chain` picks the
// cheapest form that reproduces a layer's opacity keyframes: "null" (always opaque), a constant
// colorchannelmixer alpha factor, ffmpeg's own alpha fades (0/1 opacities, linear ramps, in / out / in then
// out), or a per-pixel geq alpha expression over the layer stream's frame number. The chain works on the
// layer's local time (its timestamps start at 0). `_text_slide_offset_expr` is a text layer's "slide" entry
// and exit as a vertical offset in half frame heights, the same displacement the text animation state gives.
// Only JSON numbers are written into the text (std::invalid_argument otherwise). Thread-safety: pure.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace kovtan::compositing {

// Never empty; `fps` is the base frame rate (a JSON number).
std::string _opacity_chain(const Json& keyframes, const Json& fps);

// The fade filters, "" (no ramp and opaque), "colorchannelmixer=aa=0" (no ramp and transparent), or
// nullopt when the keyframes are not expressible as fades.
std::optional<std::string> _fade_opacity_chain(const Json& keyframes);

// "0" when the layer has no slide; otherwise the entry part, the exit part, or both joined by "+".
std::string _text_slide_offset_expr(const Json& layer, const std::string& local_t, double clip_duration_s);

}  // namespace kovtan::compositing
