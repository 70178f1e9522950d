// Shape layer bitmaps (images as layer_drawing.h describes them): `_render_shape_layer` draws "rect",
// "circle" or "line" in one flat colour (parsed with compositing::_hex, compositor_tables.h) at the layer's
// scale; `base_w` is the output width in pixels.
// Thread-safety: pure functions.
#pragma once

#include <opencv2/core.hpp>

#include "common/json.h"

namespace kovtan::compositing {

cv::Mat _render_shape_layer(const Json& layer, double scale, int base_w);

}  // namespace kovtan::compositing
