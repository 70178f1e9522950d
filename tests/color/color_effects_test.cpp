#include "color/color_effects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "color/grade_numbers.h"
#include "support/non_finite.h"

namespace kovtan::color_grading {
namespace {

using ::kovtan::testing::kNaN;
using ::kovtan::testing::kInf;

TEST(GradeClamp, UpperBoundFirstSoNaNGivesTheUpperBound) {
  struct Case {
    double v, lo, hi, expected;
  };
  const std::vector<Case> cases = {
      {2.5, 0, 1, 1}, {-3, 0, 1, 0}, {0.25, 0, 1, 0.25}, {kNaN, 0, 1, 1}, {kInf, -1, 1, 1}, {-kInf, -1, 1, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(_clamp(c.v, c.lo, c.hi), c.expected) << c.v;
}

TEST(GradeNumbers, FixedTextRoundsTheExactValueHalfEvenAndKeepsNegativeZero) {
  struct Case {
    double x;
    int decimals;
    std::string text;
  };
  const std::vector<Case> cases = {
      {-0.0001, 3, "-0.000"}, {-0.0, 3, "-0.000"}, {1, 3, "1.000"},        {0.5125, 3, "0.512"},
      {2.675, 2, "2.67"},     {6507.5, 0, "6508"}, {6508.5, 0, "6508"},     {0.0625, 4, "0.0625"},
      {0.00005, 4, "0.0001"},  // 0.00005 is stored just above the tie
  };
  for (const auto& c : cases) EXPECT_EQ(fixed(c.x, c.decimals), c.text) << c.x;
}

TEST(ColorWheels, ClampsEveryComponentAndWritesAllNine) {
  struct Case {
    std::vector<double> shadows, midtones, highlights;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0}, {0, 0, 0}, {0, 0, 0},
       "colorbalance=rs=0.000:gs=0.000:bs=0.000:rm=0.000:gm=0.000:bm=0.000:rh=0.000:gh=0.000:bh=0.000"},
      {{0.1, 0, -0.05}, {0, 0, 0}, {0, 0, 0},
       "colorbalance=rs=0.100:gs=0.000:bs=-0.050:rm=0.000:gm=0.000:bm=0.000:rh=0.000:gh=0.000:bh=0.000"},
      {{1.7, -3, -0.0001}, {0, 0, kNaN}, {-kInf, 0.25, 0.0005},
       "colorbalance=rs=1.000:gs=-1.000:bs=-0.000:rm=0.000:gm=0.000:bm=1.000:rh=-1.000:gh=0.250:bh=0.001"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_color_wheels_filter(c.shadows, c.midtones, c.highlights), c.text);
  EXPECT_EQ(build_color_wheels_filter(), cases[0].text);
}

TEST(ColorWheels, ATripleOfAnotherLengthFails) {
  for (const std::vector<double>& bad : {std::vector<double>{0.1, 0.2}, {0.1, 0.2, 0.3, 0.4}, {}}) {
    EXPECT_THROW(build_color_wheels_filter({0, 0, 0}, bad), std::invalid_argument) << bad.size();
  }
}

TEST(HslSecondary, PicksTheNearestBucketOnTheCircle) {
  struct Case {
    double hue;
    const char* letter;
  };
  const std::vector<Case> cases = {
      {0, "r"},   {330, "r"}, {-30, "r"}, {725, "r"}, {359.9, "r"}, {30, "r"},  {90, "y"},  {100, "g"},
      {150, "g"}, {200, "c"}, {210, "c"}, {270, "b"}, {300, "m"},   {-60, "m"}, {kNaN, "r"},
  };
  for (const auto& c : cases) {
    const std::string text = build_hsl_secondary_filter(c.hue);
    EXPECT_EQ(text.substr(0, text.find(':')), std::string("huesaturation=colors=") + c.letter) << c.hue;
  }
}

TEST(HslSecondary, OptionsInOrderAndTheHueShiftOnlyAboveAHundredthOfADegree) {
  struct Case {
    HslSecondary args;
    std::string text;
  };
  auto args = [](double hue_shift, double sat, double lum, double width, double sat_range = 50.0) {
    HslSecondary a;
    a.hue_center = 200;
    a.hue_shift = hue_shift;
    a.sat_adjust = sat;
    a.lum_adjust = lum;
    a.hue_width = width;
    a.sat_range = sat_range;
    return a;
  };
  const std::string base = "huesaturation=colors=c:saturation=0.000:intensity=0.000:strength=2.500";
  const std::vector<Case> cases = {
      {args(0, 0, 0, 30), base},
      {args(12.5, 0, 0, 30), base + ":hue=12.50"},
      {args(0.05, 0, 0, 30), base},
      {args(-0.05, 0, 0, 30), base},
      {args(0.051, 0, 0, 30), base + ":hue=0.05"},
      {args(-200, 0, 0, 30), base + ":hue=-180.00"},
      {args(0, 0, 0, 30, -999), base},  // sat_range plays no part
      {args(0, 2, -0.25, 100), "huesaturation=colors=c:saturation=1.000:intensity=-0.250:strength=4.167"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_hsl_secondary_filter(c.args), c.text) << c.args.hue_shift;
}

TEST(HslSecondary, StrengthGrowsWithTheWidthBeyondSixtyDegrees) {
  struct Case {
    double width, strength;
  };
  const std::vector<Case> cases = {{-10, 2.5}, {30, 2.5}, {60, 2.5}, {90, 3.75}, {100, 2.5 * (100 / 60.0)},
                                   {120, 5.0}, {180, 7.5}, {500, 7.5}, {kNaN, 7.5}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(hsl_strength_for_width(c.width), c.strength) << c.width;
  EXPECT_EQ(fixed(hsl_strength_for_width(100), 3), "4.167");
}

TEST(ChromaKey, ClampsItsNumbersAndKeepsTheColourOneValue) {
  struct Case {
    std::string color;
    double similarity, blend;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"0x00FF00", 0.2, 0.05, "chromakey=0x00FF00:0.200:0.050"},
      {"0x00FF00", 0, 2, "chromakey=0x00FF00:0.010:1.000"},
      {"red@0.5", kNaN, -1, "chromakey=red@0.5:1.000:0.000"},
      {"#00ff00", 0.3, 0.1, "chromakey=#00ff00:0.300:0.100"},
      // Option separator and filter separator stay inside the one value.
      {"red:1,drawbox", 0.2, 0.05, "chromakey='red\\:1,drawbox':0.200:0.050"},
      // A value that would read as an option name keeps its "=" escaped.
      {"similarity=1", 0.2, 0.05, "chromakey='similarity\\=1':0.200:0.050"},
      {"it's", 0.2, 0.05, "chromakey='it\\'\\''s':0.200:0.050"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_chroma_key_filter(c.color, c.similarity, c.blend), c.text) << c.color;
  EXPECT_EQ(build_chroma_key_filter(), "chromakey=0x00FF00:0.200:0.050");
}

Json points(std::initializer_list<std::pair<double, double>> xy) {
  Json list = Json::array();
  for (const auto& [x, y] : xy) list.push_back(Json{{"x", x}, {"y", y}});
  return list;
}

TEST(RgbCurves, ChannelsInOrderPointsSortedThenClamped) {
  struct Case {
    RgbCurves curves;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{Json::array(), Json::array(), Json::array(), Json::array()}, std::nullopt},
      {{points({{0, 0}, {0.5, 0.6}, {1, 1}}), points({{1, 0.9}, {0, 0.1}}), nullptr, nullptr},
       "curves=master='0.0000/0.0000 0.5000/0.6000 1.0000/1.0000':red='0.0000/0.1000 1.0000/0.9000'"},
      {{nullptr, nullptr, nullptr, points({{1.2, 0.5}, {-0.2, 1.5}})}, "curves=blue='0.0000/1.0000 1.0000/0.5000'"},
      // Equal x: the point given last stays; green between red and blue.
      {{nullptr, nullptr, points({{0.5, 0.7}, {0.5, 0.2}, {0.25, 0.1}}), points({{0, 0}})},
       "curves=green='0.2500/0.1000 0.5000/0.2000':blue='0.0000/0.0000'"},
      // Ends that clamp alike, and x that differ only past the fourth decimal, are one x each.
      {{points({{-0.2, 0.6}, {0, 0}, {1.5, 0.9}, {1, 1}}), points({{0.50004, 0.1}, {0.5, 0.3}}), nullptr, nullptr},
       "curves=master='0.0000/0.0000 1.0000/1.0000':red='0.5000/0.3000'"},
      // Points that are not finite numbers are dropped; a channel left without points is left out.
      {{points({{kNaN, 1}, {0, 0}, {1, kInf}, {1, 0.5}}), points({{kNaN, 0.5}, {0.5, -kInf}}), nullptr, nullptr},
       "curves=master='0.0000/0.0000 1.0000/0.5000'"},
      {{points({{kNaN, kNaN}}), nullptr, nullptr, nullptr}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(build_rgb_curves_filter(c.curves), c.text);
}

TEST(RgbCurves, MalformedPointsFail) {
  const std::vector<Json> bad_lists = {
      Json::array({Json{{"x", 0.5}}}),                 // no y
      Json::array({Json{{"y", 0.5}}}),                 // no x
      Json::array({Json{{"x", "0.5"}, {"y", 0.5}}}),   // text
      Json::array({Json::array({0.5, 0.5})}),          // not a record
      Json("0/0 1/1"),                                  // not a list
  };
  for (const auto& bad : bad_lists) {
    RgbCurves curves;
    curves.master = points({{0, 0}});
    curves.green = bad;
    EXPECT_THROW(build_rgb_curves_filter(curves), std::invalid_argument) << bad.dump();
  }
}

TEST(ColorEffectOrder, OthersFirstInPlaceThenColourEffectsByKind) {
  const Json lut = {{"kind", "lut"}, {"filter", "a"}};
  const Json audio = {{"kind", "audio"}, {"filter", "volume=2"}};
  const Json key = {{"kind", "chroma_key"}, {"filter", "b"}};
  const Json basic1 = {{"kind", "color_basic"}, {"filter", "first"}};
  const Json basic2 = {{"kind", "color_basic"}, {"filter", "second"}};
  const Json no_kind = {{"filter", "c"}};
  const Json grade = {{"kind", "grade_curve"}};
  const Json finish = {{"kind", "color_finish"}};
  struct Case {
    Json input, expected;
  };
  const std::vector<Case> cases = {
      {Json::array(), Json::array()},
      {Json::array({lut, audio, key, "text"}), Json::array({audio, "text", key, lut})},
      {Json::array({grade, basic1, no_kind, finish, basic2, 7}),
       Json::array({no_kind, 7, basic1, basic2, finish, grade})},
  };
  for (const auto& c : cases) {
    const Json before = c.input;
    EXPECT_EQ(order_color_effects(c.input), c.expected) << c.input.dump();
    EXPECT_EQ(c.input, before);
  }
  EXPECT_THROW(order_color_effects(Json::object()), std::invalid_argument);
}

TEST(ColorEffectOrder, AllNineKindsComeBackInApplicationOrder) {
  const std::vector<std::string> order = {"chroma_key", "color_match", "color_basic", "color_wheels",
                                          "rgb_curves", "hsl_secondary", "lut", "color_finish", "grade_curve"};
  Json reversed = Json::array(), expected = Json::array();
  for (auto it = order.rbegin(); it != order.rend(); ++it) reversed.push_back(Json{{"kind", *it}});
  for (const auto& kind : order) expected.push_back(Json{{"kind", kind}});
  EXPECT_EQ(order_color_effects(reversed), expected);
}

}  // namespace
}  // namespace kovtan::color_grading
