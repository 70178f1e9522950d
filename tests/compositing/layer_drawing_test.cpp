#include "compositing/layer_drawing.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"

namespace kovtan::compositing {
namespace {

// While a drawing kind is pending, the builtin drawer refuses with the sentence a user reads and the
// availability answer says so; once the kind lands, its own tests take over.
TEST(LayerDrawing, PendingKindsRefuseWithTheirSentence) {
  const Json layer = {{"type", "text"}, {"text", "Hi"}};
  const cv::Mat img(4, 4, CV_8UC4, cv::Scalar(255, 0, 0, 255));
  const LayerDrawer& d = builtin_layer_drawer();
  struct Case {
    bool available;
    std::function<void()> draw;
    const char* message;
  };
  const Case cases[] = {
      {text_drawing_available(), [&] { d.text_animation_state(layer, 0.0, 1.0); },
       "Text layers are not supported by this build of the engine"},
      {text_drawing_available(), [&] { d.render_text_layer(layer, 1.0, 320, {}, 0.0, 1.0); },
       "Text layers are not supported by this build of the engine"},
      {shape_drawing_available(), [&] { d.render_shape_layer(layer, 1.0, 320); },
       "Shape layers are not supported by this build of the engine"},
      {mask_drawing_available(), [&] { d.apply_mask(img, "circle", 0, 0.0, std::nullopt); },
       "Layer masks are not supported by this build of the engine"},
  };
  for (const auto& c : cases) {
    if (c.available) continue;
    try {
      c.draw();
      ADD_FAILURE() << "expected a refusal: " << c.message;
    } catch (const RenderError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace kovtan::compositing
