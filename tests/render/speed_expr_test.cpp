// The speed-curve setpts expression: exact texts, segment contributions, nesting and refused curves.
#include "render/speed_expr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "render/escaped_commas.h"

namespace kovtan::timeline_render {
namespace {

Json curve(std::initializer_list<std::pair<Json, Json>> points) {
  Json out = Json::array();
  for (const auto& [t, s] : points) out.push_back(Json{{"t_s", t}, {"speed", s}});
  return out;
}

// The prefix written after the last segment, i.e. the output time of the last point.
std::string tail_prefix(const std::string& text) {
  const std::string raw = unescape(text);
  const std::size_t at = raw.rfind("),(");
  return raw.substr(at + 3, raw.find('+', at) - at - 3);
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(SpeedExpr, WorkedTexts) {
  const struct {
    Json curve;
    std::string raw;  // before the commas are escaped
  } cases[] = {
      {curve({{0, 1}, {2, 1}, {4, 2}}),
       "setpts=(if(lt(((PTS-STARTPTS)*TB),2.000000000),(0.000000000+(((PTS-STARTPTS)*TB)-0.000000000)/1.000000000),"
       "if(lt(((PTS-STARTPTS)*TB),4.000000000),(2.000000000+(2.000000000)/(1.000000000)*log((1.000000000+"
       "(1.000000000)*(((PTS-STARTPTS)*TB)-2.000000000)/2.000000000)/1.000000000)),(3.386294361+"
       "(((PTS-STARTPTS)*TB)-4.000000000)/2.000000000))))/TB+STARTPTS"},
      {curve({{0, 2}}), "setpts=((0.000000000+(((PTS-STARTPTS)*TB)-0.000000000)/2.000000000))/TB+STARTPTS"},
      // A slowing ramp: the bracketed negative divisor keeps dt/(s1-s0) negative, as ln(s/s0) is.
      {curve({{0.0, 2.0}, {1.0, 1.0}}),
       "setpts=(if(lt(((PTS-STARTPTS)*TB),1.000000000),(0.000000000+(1.000000000)/(-1.000000000)*log((2.000000000+"
       "(-1.000000000)*(((PTS-STARTPTS)*TB)-0.000000000)/1.000000000)/2.000000000)),(0.693147181+"
       "(((PTS-STARTPTS)*TB)-1.000000000)/1.000000000)))/TB+STARTPTS"},
  };
  for (const auto& c : cases) {
    const std::string text = _build_ramped_setpts_expression(c.curve, 4.0);
    EXPECT_EQ(unescape(text), c.raw);
    EXPECT_EQ(count(text, ","), count(text, "\\,")) << "every comma escaped";
  }
}

TEST(SpeedExpr, SegmentFormsAndContributions) {
  // Exact equality decides the form; 0.5 -> 2 over 3 s takes 3 / 1.5 * ln 4 seconds.
  EXPECT_NE(unescape(_build_ramped_setpts_expression(curve({{0, 1}, {1, 1.5}}), 1)).find("*log("), std::string::npos);
  EXPECT_EQ(unescape(_build_ramped_setpts_expression(curve({{0, 1.5}, {1, 1.5}}), 1)).find("log("), std::string::npos);
  EXPECT_EQ(tail_prefix(_build_ramped_setpts_expression(curve({{0, 0.5}, {3, 2}}), 3)), "2.772588722");
  // Falling time contributes a negative duration; a repeated time contributes nothing.
  EXPECT_EQ(tail_prefix(_build_ramped_setpts_expression(curve({{2, 1}, {0, 1}}), 3)), "-2.000000000");
  EXPECT_EQ(tail_prefix(_build_ramped_setpts_expression(curve({{1, 1}, {1, 3}}), 3)), "0.000000000");
}

TEST(SpeedExpr, OneTestPerSegmentAndDurationIgnored) {
  const Json points = curve({{0, 1}, {1, 2}, {2, 0.5}, {3.5, 0.5}, {5, 3}});
  const std::string text = _build_ramped_setpts_expression(points, 5);
  EXPECT_EQ(count(text, "if(lt("), 4u);
  EXPECT_EQ(_build_ramped_setpts_expression(points, 1.0), text);
  EXPECT_EQ(_build_ramped_setpts_expression(points, 100.0), text);
  // The prefix of the last point is the exact integral of 1/speed.
  const double expected = std::log(2.0) + 1.0 / -1.5 * std::log(0.25) + 1.5 / 0.5 + 1.5 / 2.5 * std::log(6.0);
  EXPECT_NEAR(std::stod(tail_prefix(text)), expected, 1e-9);
}

TEST(SpeedExpr, ALongCurveNestsLogarithmicallyAndWritesEachSegmentOnce) {
  // ffmpeg's expression parser gives up at about a hundred levels of nesting; one test per point nested
  // inside the next reached that at a hundred points, and copying the rest at each point took minutes.
  for (const std::size_t points : {2u, 3u, 100u, 20000u}) {
    SCOPED_TRACE(points);
    Json long_curve = Json::array();
    double last_prefix = 0.0;
    for (std::size_t i = 0; i < points; ++i) {
      const double speed = 1.0 + 0.5 * static_cast<double>(i % 3);
      long_curve.push_back(Json{{"t_s", 0.001 * static_cast<double>(i)}, {"speed", speed}});
      if (i == 0) continue;
      const double before = 1.0 + 0.5 * static_cast<double>((i - 1) % 3);
      last_prefix += 0.001 / (speed - before) * std::log(speed / before);
    }
    const std::string raw = unescape(_build_ramped_setpts_expression(long_curve, 1));
    int depth = 0, deepest = 0;
    for (char c : raw) {
      depth += c == '(' ? 1 : c == ')' ? -1 : 0;
      deepest = std::max(deepest, depth);
    }
    EXPECT_EQ(depth, 0);
    EXPECT_LE(deepest, 16 + 4 * static_cast<int>(std::ceil(std::log2(static_cast<double>(points)))));
    EXPECT_EQ(count(raw, "if(lt("), points - 1);
    EXPECT_EQ(count(raw, "log("), count(raw, "*log("));
    // The tail still closes the text, after the whole tree, at the exact integral up to the last point.
    EXPECT_NEAR(std::stod(tail_prefix(raw)), last_prefix, 1e-6);
  }
}

TEST(SpeedExpr, RefusedCurves) {
  const struct {
    Json curve;
    std::string clause;
  } cases[] = {
      {Json::array(), "it has no points"},
      {Json::object(), "it is not a list of points"},
      {Json::array({Json{{"t_s", 0}}}), "point 1 has no \"speed\""},
      {Json::array({Json{{"t_s", 0}, {"speed", 1}}, Json{{"speed", 1}}}), "point 2 has no \"t_s\""},
      {Json::array({Json{{"t_s", 0}, {"speed", "fast"}}}), "point 1 has a \"speed\" that is not a number"},
      {Json::array({Json{{"t_s", 0}, {"speed", 1}}, 3}), "point 2 is not a map of \"t_s\" and \"speed\""},
      {curve({{0, 0}, {1, 0}}), "the segment from point 1 to point 2 stays at speed 0"},
      {curve({{0, 1}, {1, 0}, {2, 1}}), "the segment from point 1 to point 2 passes through speed 0"},
      {curve({{0, 1}, {1, 2}, {2, 0}}), "the segment from point 2 to point 3 passes through speed 0"},
      {curve({{0, 0}, {1, 2}}), "the segment from point 1 to point 2 starts at speed 0"},
      {curve({{0, -1}, {1, 2}}), "the segment from point 1 to point 2 passes through speed 0"},
      // "nan" or "inf" written into the expression would leave every frame without a usable timestamp.
      {Json::array({Json{{"t_s", 0}, {"speed", std::numeric_limits<double>::infinity()}}}),
       "point 1 has a \"speed\" that is not a finite number"},
      {Json::array({Json{{"t_s", 0}, {"speed", 1}}, Json{{"t_s", std::nan("")}, {"speed", 2}}}),
       "point 2 has a \"t_s\" that is not a finite number"},
      {Json::array({Json{{"t_s", -std::numeric_limits<double>::infinity()}, {"speed", 1}}}),
       "point 1 has a \"t_s\" that is not a finite number"},
  };
  for (const auto& c : cases) {
    try {
      _build_ramped_setpts_expression(c.curve, 2);
      ADD_FAILURE() << "accepted " << c.curve.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.clause);
    }
    // The frame-picking retime reads the curve the same way and refuses it with the same words.
    try {
      _ramped_frame_pick_filters(c.curve, 1.0 / 30, 30.0, "30");
      ADD_FAILURE() << "picking accepted " << c.curve.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.clause);
    }
  }
  for (double fps : {0.0, -25.0, std::nan("")}) {
    EXPECT_THROW(_ramped_frame_pick_filters(curve({{0, 1}, {1, 2}}), 1.0 / 30, fps, "x"), std::invalid_argument);
  }
  // The builder itself lets a final speed of 0 through; the encoder refuses such curves.
  EXPECT_NO_THROW(_build_ramped_setpts_expression(curve({{0, 0}}), 2));
}

TEST(SpeedExpr, PickFiltersPutTheFramesOnTheOutputGridWithEverySeparatorEscaped) {
  for (const Json& c : {curve({{0, 2}}), curve({{0, 1}, {1.5, 3}}), curve({{0, 2.5}, {0.9, 0.5}, {2, 0.5}})}) {
    for (double source_frame_s : {1.0 / 30, 0.0}) {
      const std::string text = _ramped_frame_pick_filters(c, source_frame_s, 25.0, "25");
      SCOPED_TRACE(text);
      EXPECT_EQ(text.rfind("settb=AVTB,setpts=(st(0\\,max(0\\,", 0), 0u);
      EXPECT_TRUE(text.ends_with(")/TB+STARTPTS,fps=25:start_time=0:round=up"));
      const std::string expr = text.substr(11, text.size() - 11 - std::string(",fps=25:start_time=0:round=up").size());
      EXPECT_EQ(count(expr, ","), count(expr, "\\,"));
      EXPECT_EQ(count(expr, ";"), 1u);
      EXPECT_EQ(count(expr, "\\;"), 1u);
    }
  }
}

}  // namespace
}  // namespace kovtan::timeline_render
