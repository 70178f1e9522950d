#include "color/basic_tone.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "color/grade_numbers.h"

namespace kovtan::color_grading {
namespace {

std::vector<std::string> y_texts(const Json& params) {
  std::vector<std::string> out;
  const auto points = basic_tone_points(params);
  for (const auto& [x, y] : points.value()) out.push_back(fixed(y, 4));
  return out;
}

std::vector<std::string> identity_texts() {
  std::vector<std::string> out;
  for (int i = 0; i < TONE_SAMPLES; ++i) out.push_back(fixed(i / 16.0, 4));
  return out;
}

TEST(SrgbTransfer, PiecewiseCurveBothWays) {
  struct Case {
    double encoded, linear;
  };
  const std::vector<Case> cases = {{0.0, 0.0}, {0.04045, 0.04045 / 12.92}, {-0.5, -0.5 / 12.92}, {1.0, 1.0},
                                   {0.5, 0.21404114048223255}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(_srgb_to_linear(c.encoded), c.linear) << c.encoded;
  EXPECT_DOUBLE_EQ(_linear_to_srgb(0.0031308), 12.92 * 0.0031308);
  EXPECT_DOUBLE_EQ(_linear_to_srgb(1.0), 1.0);
  EXPECT_NEAR(_linear_to_srgb(_srgb_to_linear(0.7)), 0.7, 1e-12);
}

TEST(ToneCurve, PointsOfTheTonesModel) {
  struct Case {
    Json params;
    std::vector<std::string> ys;
  };
  std::vector<std::string> shoulder = identity_texts();
  shoulder[15] = "0.9365";
  shoulder[16] = "0.9787";
  const std::vector<Case> cases = {
      // Present (not below 1e-06) but not applied (not above it).
      {{{"exposure", 1e-06}}, identity_texts()},
      // The tiniest exposure still passes through the shoulder.
      {{{"exposure", 2e-06}}, shoulder},
      {{{"exposure", 1.0}},
       {"0.0000", "0.1018", "0.1853", "0.2687", "0.3521", "0.4356", "0.5190", "0.6024", "0.6858", "0.7693",
        "0.8527", "0.9353", "0.9859", "0.9981", "0.9998", "1.0000", "1.0000"}},
      // The model dips to 0 at 0.125 and 0.1875; the curve holds its first level until it rises again.
      {{{"blacks", -1.0}, {"shadows", -1.0}},
       {"0.1178", "0.1178", "0.1178", "0.1178", "0.1178", "0.1178", "0.1526", "0.2323", "0.3188", "0.4094",
        "0.5021", "0.5948", "0.6859", "0.7737", "0.8565", "0.9326", "1.0000"}},
  };
  for (const auto& c : cases) EXPECT_EQ(y_texts(c.params), c.ys) << c.params.dump();
}

TEST(ToneCurve, SingleParameterLandmarks) {
  struct Case {
    Json params;
    int index;
    std::string y;
  };
  const std::vector<Case> cases = {
      {{{"exposure", -3.0}}, 16, "0.3886"},
      {{{"blacks", -1.0}}, 1, "0.0000"},  // negative on the way, limited only at the end
      {{{"blacks", 1.0}}, 0, "0.1500"},
  };
  for (const auto& c : cases) EXPECT_EQ(y_texts(c.params)[c.index], c.y) << c.params.dump() << " @" << c.index;
}

TEST(ToneCurve, WhereTheCurveReachesTheTop) {
  struct Case {
    Json params;
    int first_top;  // index of the first point at 1.0000; every later one stays there
  };
  const std::vector<Case> cases = {{{{"exposure", 3.0}}, 8}, {{{"highlights", 1.0}}, 14}, {{{"exposure", 1.0}}, 15}};
  for (const auto& c : cases) {
    const auto ys = y_texts(c.params);
    EXPECT_NE(ys[c.first_top - 1], "1.0000") << c.params.dump();
    for (int i = c.first_top; i < TONE_SAMPLES; ++i) EXPECT_EQ(ys[i], "1.0000") << c.params.dump() << " @" << i;
  }
}

TEST(ToneCurve, XsAreSixteenthsAndYsNeverFall) {
  for (const Json& params : {Json{{"shadows", -0.7}, {"highlights", -1.0}}, Json{{"exposure", -2.5}, {"whites", 1.0}},
                             Json{{"blacks", -1.0}, {"shadows", -1.0}}}) {
    const auto pts = basic_tone_points(params).value();
    ASSERT_EQ(pts.size(), 17u);
    for (int i = 0; i < TONE_SAMPLES; ++i) {
      EXPECT_EQ(pts[i].first, i / 16.0);
      if (i > 0) { EXPECT_GE(pts[i].second, pts[i - 1].second) << params.dump() << " @" << i; }
    }
  }
}

TEST(ColorBasic, NeutralRuleAndVibrance) {
  struct Case {
    Json params;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {Json::object(), std::nullopt},
      {{{"vibrance", 0.5}}, "vibrance=intensity=0.500:alternate=1"},
      {{{"vibrance", 2}}, "vibrance=intensity=1.000:alternate=1"},
      {{{"vibrance", 0.001}}, std::nullopt},
      {{{"vibrance", -0.0011}}, "vibrance=intensity=-0.001:alternate=1"},
      {{{"vibrance", 0.5}, {"shadows", nullptr}, {"blacks", 0}, {"whites", false}, {"exposure", 0.0}},
       "vibrance=intensity=0.500:alternate=1"},
      {{{"vibrance", true}}, "vibrance=intensity=1.000:alternate=1"},
      {{{"contrast", 5}, {"exposure", 5e-07}}, std::nullopt},  // unknown names ignored; below 1e-06
      {{{"exposure", 1e-06}, {"vibrance", 0.25}},
       "curves=master='0.0000/0.0000 0.0625/0.0625 0.1250/0.1250 0.1875/0.1875 0.2500/0.2500 0.3125/0.3125 "
       "0.3750/0.3750 0.4375/0.4375 0.5000/0.5000 0.5625/0.5625 0.6250/0.6250 0.6875/0.6875 0.7500/0.7500 "
       "0.8125/0.8125 0.8750/0.8750 0.9375/0.9375 1.0000/1.0000',vibrance=intensity=0.250:alternate=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_color_basic_filter(c.params), c.text) << c.params.dump();
  EXPECT_EQ(basic_tone_points(Json::object()), std::nullopt);
}

TEST(ColorFinish, PartsInOrderEachLimitedToItsRange) {
  struct Case {
    Json params;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {Json::object(), std::nullopt},
      {{{"sharpen", 0.5}, {"vignette", 0.5}, {"grain", 0.5}},
       "unsharp=5:5:0.750:5:5:0,vignette=angle=0.5500,format=yuv444p,noise=c0s=14:c0f=t"},
      {{{"grain", 0.01}}, "format=yuv444p,noise=c0s=1:c0f=t"},
      {{{"grain", 0.375}}, "format=yuv444p,noise=c0s=10:c0f=t"},  // 10.5 goes to the even 10
      {{{"grain", 5}}, "format=yuv444p,noise=c0s=28:c0f=t"},
      {{{"sharpen", 2}, {"vignette", -1}}, "unsharp=5:5:1.500:5:5:0"},
      {{{"vignette", 0.001}}, std::nullopt},
      {{{"sharpen", 0.0011}}, "unsharp=5:5:0.002:5:5:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_color_finish_filter(c.params), c.text) << c.params.dump();
}

TEST(ColorParams, NonNumbersAndHugeExposuresFail) {
  for (const Json& params : {Json{{"vibrance", "0.5"}}, Json{{"shadows", Json::array({1})}},
                             Json{{"blacks", Json::object()}}, Json{{"exposure", ""}}, Json::array(), Json("x")}) {
    EXPECT_THROW(build_color_basic_filter(params), std::invalid_argument) << params.dump();
  }
  for (const Json& params : {Json{{"grain", "a"}}, Json(3)}) {
    EXPECT_THROW(build_color_finish_filter(params), std::invalid_argument) << params.dump();
  }
  EXPECT_THROW(build_color_basic_filter({{"exposure", 1024}}), std::range_error);
  EXPECT_THROW(tone_value(0.5, {{"exposure", 1e300}}), std::range_error);
  EXPECT_NO_THROW(build_color_basic_filter({{"exposure", 1023.5}}));
  EXPECT_NO_THROW(build_color_basic_filter({{"exposure", 3.0}}));
  EXPECT_NO_THROW(build_color_basic_filter({{"exposure", -3.0}}));
}

}  // namespace
}  // namespace kovtan::color_grading
