// The animated eq filter: worked texts, option order, skipped segments, escaping and refused curves.
#include "render/animated_grade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "render/escaped_commas.h"

namespace kovtan::timeline_render {
namespace {

TEST(AnimatedGrade, FilterTexts) {
  const struct {
    const char* curve;
    std::string raw;  // before the commas are escaped
  } cases[] = {
      {R"([{"t_s": 0, "contrast": 1.2}, {"t_s": 2, "brightness": 0.1}])",
       "eq=eval=frame:contrast='if(lt(t,2.000000),(1.200000+(-0.200000)*(t-0.000000)/2.000000),1.000000)':"
       "brightness='if(lt(t,2.000000),(0.000000+(0.100000)*(t-0.000000)/2.000000),0.100000)'"},
      {R"([{"t_s": 1, "saturation": 0.5}])", "eq=eval=frame:saturation='0.500000'"},
      // Table order, whatever order the points name the options in; a neutral value still counts.
      {R"([{"t_s": 0, "gamma_weight": 0.5, "gamma_r": 1, "contrast": 1.0}])",
       "eq=eval=frame:contrast='1.000000':gamma_r='1.000000':gamma_weight='0.500000'"},
      // All points at one time: every segment skipped.
      {R"([{"t_s": 1, "gamma": 1}, {"t_s": 1, "gamma": 2}, {"t_s": 1, "gamma": 3}])", "eq=eval=frame:gamma='3.000000'"},
      {R"([{"t_s": 1, "gamma": 1}, {"t_s": 1, "gamma": 2}, {"t_s": 2, "gamma": 3}])",
       "eq=eval=frame:gamma='if(lt(t,2.000000),(2.000000+(1.000000)*(t-1.000000)/1.000000),3.000000)'"},
      {R"([{"t_s": 0, "gamma": 1.2}, {"t_s": 2, "gamma": 1.2}, {"t_s": 3, "gamma": 2}])",
       "eq=eval=frame:gamma='if(lt(t,2.000000),1.200000,if(lt(t,3.000000),(1.200000+(0.800000)*(t-2.000000)/"
       "1.000000),2.000000))'"},
      // Points out of order are used as given: the falling segment is skipped.
      {R"([{"t_s": 2, "brightness": -0.1}, {"t_s": 0, "brightness": 0.3}, {"t_s": 1, "brightness": 0.0}])",
       "eq=eval=frame:brightness='if(lt(t,1.000000),(0.300000+(-0.300000)*(t-0.000000)/1.000000),0.000000)'"},
      {R"([{"t_s": 0, "unknown": 3}, {"t_s": 1}])", ""},
      {R"([])", ""},
      {R"(null)", ""},
  };
  for (const auto& c : cases) {
    const std::string text = _build_animated_color_grade_filter(Json::parse(c.curve));
    EXPECT_EQ(unescape(text), c.raw) << c.curve;
    std::size_t commas = 0, escaped = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != ',') continue;
      ++commas;
      if (i > 0 && text[i - 1] == '\\') ++escaped;
    }
    EXPECT_EQ(commas, escaped) << "every comma escaped in " << text;
  }
}

TEST(AnimatedGrade, ExpressionKeepsPlainCommas) {
  const Json curve = Json::parse(R"([{"t_s": 0}, {"t_s": 4, "contrast": 2}])");
  EXPECT_EQ(_build_animated_eq_expression(curve, "contrast", 1.0),
            "if(lt(t,4.000000),(1.000000+(1.000000)*(t-0.000000)/4.000000),2.000000)");
  EXPECT_EQ(_build_animated_eq_expression(curve, "brightness", 0.25), "if(lt(t,4.000000),0.250000,0.250000)");
}

TEST(AnimatedGrade, RefusedCurves) {
  const struct {
    const char* curve;
    std::string clause;
  } cases[] = {
      {R"([{"contrast": 1.2}])", "point 1 has no \"t_s\""},
      {R"([{"t_s": 0, "contrast": 1.2}, {"brightness": 0.1}])", "point 2 has no \"t_s\""},
      {R"([{"t_s": 0, "contrast": "high"}])", "point 1 has a \"contrast\" that is not a number"},
      {R"([{"t_s": "0", "contrast": 1}])", "point 1 has a \"t_s\" that is not a number"},
      {R"([{"t_s": 0, "contrast": 1}, 5])", "point 2 is not a map"},
      {R"({"t_s": 0})", "the curve is not a list of points"},
  };
  for (const auto& c : cases) {
    try {
      _build_animated_color_grade_filter(Json::parse(c.curve));
      ADD_FAILURE() << "accepted " << c.curve;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.clause) << c.curve;
    }
  }
  EXPECT_THROW(_build_animated_eq_expression(Json::array(), "gamma", 1.0), std::invalid_argument);
  // "inf" or "nan" would read as numbers in ffmpeg's expression and grade every frame with them.
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Json curve;
    std::string clause;
  } non_finite[] = {
      {Json::array({Json{{"t_s", 0}, {"contrast", inf}}}), "point 1 has a \"contrast\" that is not a finite number"},
      {Json::array({Json{{"t_s", 0}, {"gamma", 1}}, Json{{"t_s", std::nan("")}, {"gamma", 2}}}),
       "point 2 has a \"t_s\" that is not a finite number"},
  };
  for (const auto& c : non_finite) {
    try {
      _build_animated_color_grade_filter(c.curve);
      ADD_FAILURE() << "accepted " << c.curve.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.clause);
    }
  }
}

}  // namespace
}  // namespace kovtan::timeline_render
