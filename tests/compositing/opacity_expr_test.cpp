#include "compositing/opacity_expr.h"

#include <gtest/gtest.h>

#include "compositing/keyframe_expr.h"

namespace kovtan::compositing {
namespace {

Json ops(std::initializer_list<std::pair<Json, Json>> t_op) {
  Json out = Json::array();
  for (const auto& [t, op] : t_op) out.push_back({{"t", t}, {"opacity", op}});
  return out;
}

TEST(OpacityChain, PicksTheCheapestForm) {
  Json eased = ops({{0, 0}, {0.5, 1}});
  eased[1]["ease"] = "ease_in";
  const Json mid = ops({{0, 0}, {1, 0.5}});
  const Json out_in = ops({{0, 1}, {1, 0}, {2, 1}});
  auto geq = [](const Json& kfs) {
    return "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='alpha(X,Y)*(" +
           _compile_keyframes_to_ffmpeg_expr(kfs, "opacity", 1.0, "(N/30.0)") + ")'";
  };
  struct Case {
    Json kfs;
    std::string expected;
  } cases[] = {
      {ops({{0, 1}, {2, 1.0}}), "null"},
      {ops({{0, 0.9995}}), "null"},
      {ops({{0, 0.5}, {3, 0.5}}), "colorchannelmixer=aa=0.5"},
      {ops({{0, 0}}), "colorchannelmixer=aa=0"},
      {ops({{0, 0}, {0.5, 1}}), "fade=t=in:st=0.000000:d=0.500000:alpha=1"},
      {ops({{0, 0}, {0.5, 1}, {4.5, 1}, {5, 0}}),
       "fade=t=in:st=0.000000:d=0.500000:alpha=1,fade=t=out:st=4.500000:d=0.500000:alpha=1"},
      {ops({{2, 1}, {2, 0}}), "fade=t=out:st=2.000000:d=0.001000:alpha=1"},
      {eased, geq(eased)},
      {mid, geq(mid)},
      {out_in, geq(out_in)},
      {Json::array(), "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='alpha(X,Y)*((1.0))'"},
  };
  for (const auto& c : cases) EXPECT_EQ(_opacity_chain(c.kfs, 30.0), c.expected) << c.kfs.dump();
  EXPECT_THROW(_opacity_chain(ops({{0, "0.5"}, {1, 1}}), 30.0), std::invalid_argument);
  EXPECT_THROW(_opacity_chain(ops({{0, nullptr}}), 30.0), std::invalid_argument);
}

TEST(FadeOpacityChain, NoRampForms) {
  EXPECT_EQ(_fade_opacity_chain(ops({{0, 1}, {1, 1}})), "");
  EXPECT_EQ(_fade_opacity_chain(ops({{0, 0}, {1, 0}})), "colorchannelmixer=aa=0");
  EXPECT_EQ(_fade_opacity_chain(Json::array()), std::nullopt);
  EXPECT_EQ(_fade_opacity_chain(ops({{0, 0}, {1, 1}, {2, 0}, {3, 1}})), std::nullopt);
}

TEST(TextSlideOffset, EntryExitAndDurations) {
  const std::string in05 = "if(lt((t-2.0),0.5),pow(1-min(1,max(0,(t-2.0)/0.5)),2)*0.6,0)";
  const std::string out1 = "if(lt((3.0-(t-2.0)),1),pow(1-min(1,max(0,(3.0-(t-2.0))/1)),2)*0.6,0)";
  struct Case {
    Json layer;
    std::string expected;
  } cases[] = {
      {{{"type", "text"}}, "0"},
      {{{"animation_in", "slide"}}, in05},
      {{{"animation_in", "slide"}, {"animation_in_duration_s", 0}}, in05},
      {{{"animation_in", "slide"}, {"animation_in_duration_s", nullptr}}, in05},
      {{{"animation_in", "slide"}, {"animation_in_duration_s", 0.004}},
       "if(lt((t-2.0),0.01),pow(1-min(1,max(0,(t-2.0)/0.01)),2)*0.6,0)"},
      {{{"animation_in", "fade"}, {"animation_out", "slide"}, {"animation_out_duration_s", 1}}, out1},
      {{{"animation_in", "slide"}, {"animation_out", "slide"}, {"animation_out_duration_s", 1}}, in05 + "+" + out1},
      {{{"animation_in", "Slide"}}, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(_text_slide_offset_expr(c.layer, "(t-2.0)", 3.0), c.expected) << c.layer.dump();
  EXPECT_THROW(_text_slide_offset_expr({{"animation_in", "slide"}, {"animation_in_duration_s", "1"}}, "(t-2.0)", 3.0),
               std::invalid_argument);
}

}  // namespace
}  // namespace kovtan::compositing
