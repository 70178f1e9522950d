// Shape layers as this build carries them before the shape renderer is built in: drawing one refuses, so a
// timeline with a shape layer fails with a sentence instead of rendering without it. The shape renderer
// replaces this file.
#include "common/errors.h"
#include "compositing/layer_drawing.h"

namespace kovtan::compositing {

bool shape_drawing_available() { return false; }

cv::Mat _render_shape_layer(const Json&, double, int) {
  throw RenderError("Shape layers are not supported by this build of the engine");
}

}  // namespace kovtan::compositing
