#include "compositing/keyframes.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kovtan::compositing {
namespace {

TEST(NormalizeEase, KnownCurvesIgnoreCaseAndSeparatorsOthersComeBackLowered) {
  struct Case {
    Json name;
    const char* expected;
  } cases[] = {
      {nullptr, "linear"},        {"", "linear"},           {false, "linear"},
      {0, "linear"},              {"Ease_Out", "ease_out"}, {"ease-out", "ease_out"},
      {"EaseOut", "ease_out"},    {"BOUNCE", "bounce"},     {"Ease-In-Out", "ease_in_out"},
      {"EASE IN OUT", "ease_in_out"}, {"easeInOut", "ease_in_out"}, {"Cubic_Bezier", "cubic_bezier"},
      {" ", " "},                 {"Hold", "hold"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_ease(c.name), c.expected) << c.name.dump();
}

TEST(Ease, CurveValuesUnclamped) {
  struct Case {
    const char* name;
    double t, expected;
  } cases[] = {
      {"bounce", 0.25, 0.47265625}, {"bounce", 0.5, 0.765625}, {"bounce", 0.75, 0.97265625},
      {"bounce", 1.0, 1.0},         {"elastic", 0.0, 0.0},     {"elastic", 1.0, 1.0},
      {"ease_in_out", 0.25, 0.15625}, {"ease_out", 0.25, 0.4375}, {"ease_in", 2.0, 4.0},
      {"linear", 0.3, 0.3},         {"spring", 0.3, 0.3},      {"EaseIn", 0.5, 0.25},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(_ease(Json(c.name), c.t), c.expected) << c.name << " " << c.t;
  EXPECT_NEAR(_ease(Json("elastic"), 0.5), 1.015625, 1e-12);
  EXPECT_EQ(_ease(Json(nullptr), 0.7), 0.7);
}


TEST(InterpKeyframes, EmptyListIsIdentityAndSingleHoldsEverywhere) {
  EXPECT_EQ(_interp_keyframes(Json::array(), 3.0), LayerTransform{});
  const Json one = Json::array({{{"t", 1}, {"x", 0.5}, {"opacity", 0.2}}});
  for (double t : {-5.0, 1.0, 9.0}) {
    LayerTransform xf = _interp_keyframes(one, t);
    EXPECT_EQ(xf.x, 0.5);
    EXPECT_EQ(xf.mask_x, 0.5);
    EXPECT_EQ(xf.opacity, 0.2);
    EXPECT_EQ(xf.scale, 1.0);
  }
}

TEST(InterpKeyframes, TableOfSpans) {
  // A, B share t 0 and C follows: at 0 A holds, at 0.5 it is halfway from B to C, eased with C's curve.
  const Json abc = Json::array({{{"t", 0}, {"x", 0.1}}, {{"t", 0}, {"x", 0.2}}, {{"t", 1}, {"x", 1.0}, {"ease", "ease_in"}}});
  const Json unsorted = Json::array({{{"t", 2}, {"x", 1}, {"ease", "ease_in"}}, {{"t", 0}, {"x", 0}}});
  const Json turn = Json::array({{{"t", 0}, {"rotation", 350}}, {{"t", 1}, {"rotation", 10}}});
  const Json masked = Json::array({{{"t", 0}, {"x", 0}, {"mask_x", 0.5}}, {{"t", 1}, {"x", 1}}});
  const Json feather = Json::array({{{"t", 0}, {"mask_feather_px", 0}}, {{"t", 1}, {"mask_feather_px", 5}}});
  struct Case {
    const Json* kfs;
    double t;
    double LayerTransform::*field;
    double expected;
  } cases[] = {
      {&abc, 0.0, &LayerTransform::x, 0.1},
      {&abc, 0.5, &LayerTransform::x, 0.2 + 0.8 * 0.25},
      {&unsorted, 1.0, &LayerTransform::x, 0.25},
      {&turn, 0.5, &LayerTransform::rotation, 180.0},
      {&turn, 0.5, &LayerTransform::mask_rotation, 180.0},
      {&masked, 0.5, &LayerTransform::x, 0.5},
      {&masked, 0.5, &LayerTransform::mask_x, 0.75},
      {&feather, 0.5, &LayerTransform::mask_feather_px, 2.5},
      {&unsorted, std::numeric_limits<double>::quiet_NaN(), &LayerTransform::x, 1.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(_interp_keyframes(*c.kfs, c.t).*c.field, c.expected, 1e-12) << c.t;
}

TEST(InterpKeyframes, MaskFollowsTheLayerWithoutMaskFields) {
  const Json kfs = Json::array({{{"t", 0}, {"x", -0.5}, {"y", 0.2}, {"scale", 0.5}, {"rotation", 10}},
                                {{"t", 2}, {"x", 0.7}, {"y", -0.4}, {"scale", 2}, {"rotation", 90}, {"ease", "ease_in_out"}}});
  for (double t : {0.0, 0.3, 1.0, 1.7, 2.0}) {
    LayerTransform xf = _interp_keyframes(kfs, t);
    EXPECT_EQ(xf.mask_x, xf.x);
    EXPECT_EQ(xf.mask_y, xf.y);
    EXPECT_EQ(xf.mask_w, xf.scale);
    EXPECT_EQ(xf.mask_h, xf.scale);
    EXPECT_EQ(xf.mask_rotation, xf.rotation);
  }
}

TEST(InterpKeyframes, MalformedKeyframesThrowAndTheCallersListStays) {
  const Json two = Json::array({{{"t", 1}, {"x", 1}}, {{"t", 0}, {"x", 0}}});
  const Json before = two;
  _interp_keyframes(two, 0.5);
  EXPECT_EQ(two, before);
  const Json bad[] = {
      Json::array({{{"x", 1}}}),
      Json::array({{{"t", 0}, {"x", nullptr}}, {{"t", 1}}}),
      Json::array({{{"t", 0}, {"x", "0.5"}}, {{"t", 1}}}),
      Json::array({{{"t", "0"}}}),
      Json::array({{{"t", 0}, {"opacity", true}}}),
  };
  for (const auto& kfs : bad) EXPECT_THROW(_interp_keyframes(kfs, 0.5), std::invalid_argument) << kfs.dump();
}

}  // namespace
}  // namespace kovtan::compositing
