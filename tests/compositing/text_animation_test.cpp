#include "compositing/text_animation.h"

#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "compositing/check_values.h"
#include "compositing/layer_drawing.h"

namespace kovtan::compositing {
namespace {

// Whole-layer entries and exits at chosen moments: what the compositor and the renderer receive.
TEST(TextAnimation, StatesAtChosenMoments) {
  struct Case {
    const char* name;
    Json layer;
    double local_t;
    double duration;
    double opacity;
    double scale;
    double offset_y;
    std::optional<double> typewriter;
  };
  const Json fade_in = {{"animation_in", "fade"}};
  const Case cases[] = {
      {"no animation", Json::object(), 0.0, 3.0, 1.0, 1.0, 0.0, std::nullopt},
      {"fade at 0", fade_in, 0.0, 3.0, 0.0, 1.0, 0.0, std::nullopt},
      {"fade at 0.25", fade_in, 0.25, 3.0, 0.75, 1.0, 0.0, std::nullopt},
      {"fade at 0.5 is over", fade_in, 0.5, 3.0, 1.0, 1.0, 0.0, std::nullopt},
      {"fade before the start", fade_in, -0.3, 3.0, 0.0, 1.0, 0.0, std::nullopt},
      {"pop at 0", {{"animation_in", "pop"}}, 0.0, 3.0, 0.0, 0.3, 0.0, std::nullopt},
      {"slide at 0", {{"animation_in", "slide"}}, 0.0, 3.0, 0.0, 1.0, 0.6, std::nullopt},
      {"typewriter 0.25", {{"animation_in", "typewriter"}, {"animation_in_duration_s", 0.4}}, 0.1, 3.0, 1.0, 1.0, 0.0,
       0.25},
      {"typewriter over", {{"animation_in", "typewriter"}, {"animation_in_duration_s", 0.4}}, 0.4, 3.0, 1.0, 1.0, 0.0,
       std::nullopt},
      {"typewriter out does nothing", {{"animation_out", "typewriter"}}, 2.9, 3.0, 1.0, 1.0, 0.0, std::nullopt},
      {"fade out at 2.75", {{"animation_out", "fade"}}, 2.75, 3.0, 0.75, 1.0, 0.0, std::nullopt},
      {"fade out at the end", {{"animation_out", "fade"}}, 3.0, 3.0, 0.0, 1.0, 0.0, std::nullopt},
      {"0.6 s layer at 0.3", {{"animation_in", "fade"}, {"animation_out", "fade"}}, 0.3, 0.6, 0.84, 1.0, 0.0,
       std::nullopt},
      {"0.6 s layer at 0.2", {{"animation_in", "fade"}, {"animation_out", "fade"}}, 0.2, 0.6, 0.64, 1.0, 0.0,
       std::nullopt},
      {"slides overlapping add", {{"animation_in", "slide"}, {"animation_out", "slide"}}, 0.3, 0.6, 0.84, 1.0,
       2 * 0.16 * 0.6, std::nullopt},
      {"duration 0 is 0.5", {{"animation_in", "fade"}, {"animation_in_duration_s", 0}}, 0.25, 3.0, 0.75, 1.0, 0.0,
       std::nullopt},
      {"duration -1 is 0.01", {{"animation_in", "fade"}, {"animation_in_duration_s", -1}}, 0.005, 3.0, 0.75, 1.0,
       0.0, std::nullopt},
      {"out on a zero-length layer", {{"animation_out", "pop"}}, 0.0, 0.0, 0.0, 0.3, 0.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TextAnimationState s = _text_animation_state(c.layer, c.local_t, c.duration);
    EXPECT_NEAR(s.opacity_mult, c.opacity, kEps);
    EXPECT_NEAR(s.scale_mult, c.scale, kEps);
    EXPECT_NEAR(s.offset_y, c.offset_y, kEps);
    EXPECT_EQ(s.offset_x, 0.0);
    ASSERT_EQ(s.typewriter_progress.has_value(), c.typewriter.has_value());
    if (c.typewriter) {
      EXPECT_NEAR(*s.typewriter_progress, *c.typewriter, kEps);
    }
  }
}

// A length that is not a number fails every frame, even without its animation.
TEST(TextAnimation, BadLengthFailsNamingTheKey) {
  for (const char* key : {"animation_in_duration_s", "animation_out_duration_s"}) {
    const Json layer = {{key, "long"}};
    try {
      _text_animation_state(layer, 0.0, 3.0);
      ADD_FAILURE() << key;
    } catch (const RenderError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
}

// The compositor's filter graph writes the slide as 0.6 * (1 - ease_out(p)); the state must agree.
TEST(TextAnimation, SlideMatchesTheFilterGraphFormula) {
  const Json layer = {{"animation_in", "slide"}, {"animation_out", "slide"}, {"animation_out_duration_s", 0.8}};
  for (double t : {0.0, 0.1, 0.37, 0.49}) {
    const double p = t / 0.5;
    EXPECT_NEAR(_text_animation_state(layer, t, 10.0).offset_y, 0.6 * (1 - p) * (1 - p), kEps) << t;
  }
  for (double left : {0.0, 0.2, 0.79}) {
    const double p = left / 0.8;
    EXPECT_NEAR(_text_animation_state(layer, 10.0 - left, 10.0).offset_y, 0.6 * (1 - p) * (1 - p), kEps) << left;
  }
}

}  // namespace
}  // namespace kovtan::compositing
