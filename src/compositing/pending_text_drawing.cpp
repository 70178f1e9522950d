// Text layers as this build carries them before the text renderer is built in: every text operation refuses,
// so a timeline with a text layer fails with a sentence instead of rendering without its text. The text
// renderer replaces this file.
#include "common/errors.h"
#include "compositing/layer_drawing.h"

namespace kovtan::compositing {

namespace {
[[noreturn]] void refuse() { throw RenderError("Text layers are not supported by this build of the engine"); }
}  // namespace

bool text_drawing_available() { return false; }

TextAnimationState _text_animation_state(const Json&, double, double) { refuse(); }

cv::Mat _render_text_layer(const Json&, double, int, const TextAnimationState&, double, double) { refuse(); }

}  // namespace kovtan::compositing
