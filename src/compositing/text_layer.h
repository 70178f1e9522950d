// Text layer bitmaps (images as layer_drawing.h describes them). `_render_text_layer` draws the text at
// `scale` times its font size (scale >= 0.001) and applies the state's opacity_mult, scale_mult and
// typewriter_progress, not its offsets (the compositor places the bitmap); `base_w` is the output width in
// pixels. Colours are parsed with compositing::_hex (compositor_tables.h).
// Thread-safety: the renderer keeps unlocked caches; call it from one thread at a time.
#pragma once

#include <opencv2/core.hpp>

#include "common/json.h"
#include "compositing/text_animation.h"

namespace kovtan::compositing {

cv::Mat _render_text_layer(const Json& layer, double scale, int base_w, const TextAnimationState& anim_state,
                           double local_t, double clip_duration_s);

}  // namespace kovtan::compositing
