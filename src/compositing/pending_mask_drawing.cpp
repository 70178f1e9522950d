// Layer masks as this build carries them before the mask operation is built in: applying one refuses, so a
// masked layer fails with a sentence instead of being drawn unmasked. The mask operation replaces this file.
#include "common/errors.h"
#include "compositing/layer_drawing.h"

namespace kovtan::compositing {

bool mask_drawing_available() { return false; }

cv::Mat _apply_mask(const cv::Mat&, const std::string&, int, double, const std::optional<MaskGeometry>&) {
  throw RenderError("Layer masks are not supported by this build of the engine");
}

}  // namespace kovtan::compositing
