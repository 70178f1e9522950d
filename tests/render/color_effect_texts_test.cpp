// Colour effect entries carry the colour builders' texts into renders, where the document filter check reads
// them; every text the builders write for the usual settings must pass it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "color/basic_tone.h"
#include "color/color_effects.h"
#include "color/grade_tools.h"
#include "common/errors.h"
#include "render/filter_guard.h"

namespace kovtan::timeline_render {
namespace {

TEST(ColorEffectTexts, BuilderTextsPassTheDocumentFilterCheck) {
  using namespace kovtan::color_grading;  // in this test only: at namespace scope it reaches the files batched with it
  HslSecondary hsl;
  hsl.hue_center = 200;
  hsl.hue_shift = 12.5;
  RgbCurves curves;
  curves.master = Json::parse(R"([{"x": 0, "y": 0}, {"x": 0.5, "y": 0.6}, {"x": 1, "y": 1}])");
  curves.red = Json::parse(R"([{"x": 1, "y": 0.9}, {"x": 0, "y": 0.1}])");
  RgbCurves blue_only;
  blue_only.blue = Json::parse(R"([{"x": 1.2, "y": 0.5}, {"x": -0.2, "y": 1.5}])");
  const std::vector<std::string> texts = {
      build_color_wheels_filter(),
      build_color_wheels_filter({0.1, 0, -0.05}),
      build_hsl_secondary_filter(200),
      build_hsl_secondary_filter(hsl),
      build_chroma_key_filter(),
      build_chroma_key_filter("0x00FF00", 0, 2),
      build_chroma_key_filter("red:1,drawbox"),  // escaped into one quoted value
      build_rgb_curves_filter(curves).value(),
      build_rgb_curves_filter(blue_only).value(),
      build_color_basic_filter({{"vibrance", 0.5}}).value(),
      build_color_basic_filter({{"exposure", 1.0}, {"vibrance", -0.3}}).value(),
      build_color_basic_filter({{"blacks", -1.0}, {"shadows", -1.0}}).value(),
      build_color_finish_filter({{"sharpen", 0.5}, {"vignette", 0.5}, {"grain", 0.5}}).value(),
      build_color_finish_filter({{"grain", 0.375}}).value(),
      build_white_balance_filter(20, -10),
      "curves=all='" + _curves_expr(0.4, -0.2, 1.2) + "'",
  };
  for (const auto& text : texts) EXPECT_NO_THROW(check_effect_filter_text(text, "c1")) << text;
}

}  // namespace
}  // namespace kovtan::timeline_render
