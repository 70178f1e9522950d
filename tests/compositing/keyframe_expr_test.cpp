#include "compositing/keyframe_expr.h"

#include <gtest/gtest.h>

namespace kovtan::compositing {
namespace {

TEST(KeyframeExpr, NumberForms) {
  struct Case {
    Json v;
    const char* expected;
  } cases[] = {{2, "(2)"}, {2.0, "(2.0)"}, {0.5, "(0.5)"}, {0.00001, "(1e-05)"}, {-0.25, "(-0.25)"}, {25, "(25)"}};
  for (const auto& c : cases) EXPECT_EQ(_num(c.v), c.expected);
  for (const Json& bad : {Json("1"), Json(true), Json(nullptr)}) EXPECT_THROW(_num(bad), std::invalid_argument);
}

TEST(KeyframeExpr, CompiledTexts) {
  const std::string linear =
      "if(gte((t),(2)),(0.5),if(between((t),(0),(2)),((0)+((0.5)-(0))*(((t)-(0))/(2))),(0)))";
  const std::string f = "((t)-(0))/(2)";
  struct Case {
    Json kfs;
    const char* field;
    Json dflt;
    std::string expected;
  } cases[] = {
      {Json::array(), "scale", 1.0, "(1.0)"},
      {Json::array({{{"t", 1}, {"x", 0.5}}}), "x", 0.0, "if(gte((t),(1)),(0.5),(0.5))"},
      {Json::array({{{"t", 0}, {"x", 0}}, {{"t", 2}, {"x", 0.5}}}), "x", 0.0, linear},
      {Json::array({{{"t", 2}, {"x", 0.5}}, {{"t", 0}, {"x", 0}}}), "x", 0.0, linear},
      {Json::array({{{"t", 0}, {"x", 0}}, {{"t", 2}, {"x", 0.5}, {"ease", "bounce"}}}), "x", 0.0, linear},
      {Json::array({{{"t", 0}, {"x", 0}}, {{"t", 2}, {"x", 0.5}, {"ease", "ease_in"}}}), "x", 0.0,
       "if(gte((t),(2)),(0.5),if(between((t),(0),(2)),((0)+((0.5)-(0))*(((" + f + ")*(" + f + ")))),(0)))"},
      // Equal times add no span; the hold after the end is the later keyframe in list order.
      {Json::array({{{"t", 1}, {"x", 0.2}}, {{"t", 1}, {"x", 0.7}}}), "x", 0.0, "if(gte((t),(1)),(0.7),(0.2))"},
      {Json::array({{{"t", 0}}, {{"t", 1}, {"y", 1}}}), "y", 0.0,
       "if(gte((t),(1)),(1),if(between((t),(0),(1)),((0.0)+((1)-(0.0))*(((t)-(0))/(1))),(0.0)))"},
      {Json::array({{{"t", 0.1}, {"x", 0}}, {{"t", 0.3}, {"x", 1}}}), "x", 0.0,
       "if(gte((t),(0.3)),(1),if(between((t),(0.1),(0.3)),((0)+((1)-(0))*(((t)-(0.1))/(0.19999999999999998))),(0)))"},
  };
  for (const auto& c : cases) EXPECT_EQ(_compile_keyframes_to_ffmpeg_expr(c.kfs, c.field, c.dflt), c.expected);
  EXPECT_EQ(_compile_keyframes_to_ffmpeg_expr(Json::array({{{"t", 1}, {"x", 0.5}}}), "x", 0.0, "t-2.0"),
            "if(gte((t-2.0),(1)),(0.5),(0.5))");
}

TEST(KeyframeExpr, NonNumbersNeverReachTheText) {
  const Json bad[] = {
      Json::array({{{"t", 0}, {"x", "1)+system(x"}}}),
      Json::array({{{"t", "0"}, {"x", 1}}}),
      Json::array({{{"t", 0}, {"x", nullptr}}}),
      Json::array({{{"t", 0}, {"x", true}}}),
      Json::array({{{"x", 1}}}),
  };
  for (const auto& kfs : bad) EXPECT_THROW(_compile_keyframes_to_ffmpeg_expr(kfs, "x", 0.0), std::invalid_argument);
}

TEST(FixedCanvasRotate, PassThroughOrEvenDiagonalCanvas) {
  EXPECT_EQ(_fixed_canvas_rotate("l0p", "l0r", Json::array(), "(t-0.0)", 100, 100), "[l0p]null[l0r];");
  EXPECT_EQ(_fixed_canvas_rotate("l0p", "l0r", Json::array({{{"t", 0}, {"rotation", 0.0000004}}, {{"t", 1}, {"rotation", -0.0}}}),
                                 "(t-0.0)", 100, 100),
            "[l0p]null[l0r];");
  struct Case {
    long long w, h, side;
  } cases[] = {{1920, 1080, 2204}, {100, 100, 142}, {300, 200, 362}};
  const Json kfs = Json::array({{{"t", 0}, {"rotation", 15}}});
  for (const auto& c : cases) {
    const std::string s = std::to_string(c.side);
    EXPECT_EQ(_fixed_canvas_rotate("a", "b", kfs, "(t-2.0)", c.w, c.h),
              "[a]rotate='(if(gte(((t-2.0)),(0)),(15),(15)))*PI/180':ow=" + s + ":oh=" + s + ":fillcolor=black@0[b];");
  }
}

}  // namespace
}  // namespace kovtan::compositing
