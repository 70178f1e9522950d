// Hermite knot curves and the two-dimensional trajectory fitting built on them.
#include <cmath>

#include <gtest/gtest.h>

#include "tracking/hermite_curve.h"
#include "tracking/trajectory_fit.h"

namespace kovtan::trackfit {
namespace {

Json knot(double t, double x, double vx = 0.0, double y = 0.0, double vy = 0.0) {
  return Json{{"t", t}, {"x", x}, {"y", y}, {"vx", vx}, {"vy", vy}};
}

struct SpanCase {
  const char* name;
  double x0, x1, slope, at, want;
};

TEST(HermiteCurve, SpanValuesFromBothEvaluators) {
  const SpanCase cases[] = {
      {"zero slopes, midpoint", 0, 1, 0, 50, 0.5},
      {"zero slopes, quarter", 0, 1, 0, 25, 0.15625},
      {"slopes scale with the span, midpoint", 0, 0, 0.001, 50, 0.0},
      {"slopes scale with the span, quarter", 0, 0, 0.001, 25, 0.009375},
      {"at the first knot", 0, 1, 0.003, 0, 0.0},
      {"at the last knot", 0, 1, 0.003, 100, 1.0},
      {"before the first knot holds it", 0.2, 1, 0.003, -40, 0.2},
      {"after the last knot holds it", 0.2, 1, 0.003, 400, 1.0},
  };
  for (const auto& c : cases) {
    const Json knots = Json::array({knot(0, c.x0, c.slope), knot(100, c.x1, c.slope)});
    EXPECT_NEAR(eval_spline(knots, c.at).first, c.want, 1e-15) << c.name;
    EXPECT_NEAR(_hermite({0, 100}, {c.x0, c.x1}, {c.slope, c.slope}, {c.at})[0], c.want, 1e-15) << c.name;
  }
}

TEST(HermiteCurve, EqualInnerTimesAndSingleKnot) {
  const Json knots = Json::array({knot(0, 0), knot(50, 1), knot(50, 2), knot(100, 3)});
  EXPECT_EQ(eval_spline(knots, 50).first, 1.0);                                  // the earlier knot
  EXPECT_EQ(_hermite({0, 50, 50, 100}, {0, 1, 2, 3}, {0, 0, 0, 0}, {50})[0], 2.0);  // the later one
  const Json one = Json::array({knot(10, 0.3, 0.5, 0.7)});
  for (double t : {-5.0, 10.0, 99.0}) {
    EXPECT_EQ(eval_spline(one, t), std::make_pair(0.3, 0.7));
  }
  EXPECT_THROW(eval_spline(Json::array(), 1.0), std::out_of_range);
  EXPECT_THROW(eval_spline(Json::array({Json{{"t", 0}, {"x", 1}}}), 0.0), std::out_of_range);
}

Json points(const std::vector<double>& xs, double dt_ms) {
  Json out = Json::array();
  for (std::size_t i = 0; i < xs.size(); ++i) out.push_back(Json{{"t", i * dt_ms}, {"x", xs[i]}, {"y", 0.5}});
  return out;
}

TEST(TrajectoryFit, WorkedExamples) {
  // A bump of 0.5 at 100 ms: the end slopes are ±0.005 and the curve passes 0.25 there.
  const Json bump = points({0.0, 0.5, 0.0}, 100);
  Json fit = fit_segment(bump);
  ASSERT_EQ(fit["knots"].size(), 2u);
  EXPECT_DOUBLE_EQ(fit["knots"][0]["vx"].get<double>(), 0.005);
  EXPECT_DOUBLE_EQ(fit["knots"][1]["vx"].get<double>(), -0.005);
  EXPECT_EQ(fit["max_error"], 0.25);
  EXPECT_EQ(fit["mean_error"], 0.08333);
  fit = fit_segment(bump, FitConfig{.min_knot_spacing_frames = 1});
  EXPECT_EQ(fit["knots"].size(), 3u);
  EXPECT_EQ(fit["max_error"], 0.0);

  // Adding the peak leaves two points 0.25 off beside it: the earlier is adjacent to a knot, which ends the fit.
  fit = fit_segment(points({0.0, 0.0, 0.5, 0.0, 0.0}, 100));
  ASSERT_EQ(fit["knots"].size(), 3u);
  EXPECT_EQ(fit["knots"][1]["t"], 200.0);
  EXPECT_EQ(fit["max_error"], 0.25);
  EXPECT_EQ(fit["mean_error"], 0.1);

  // A budget exactly met counts as within it.
  fit = fit_segment(bump, FitConfig{.max_error_norm = 0.25, .min_knot_spacing_frames = 1});
  EXPECT_EQ(fit["knots"].size(), 2u);
  // Two knots at most: nothing is added.
  fit = fit_segment(bump, FitConfig{.max_knots = 2, .min_knot_spacing_frames = 1});
  EXPECT_EQ(fit["knots"].size(), 2u);
}

TEST(TrajectoryFit, TrajectoryRecords) {
  Json line = Json::array();
  for (int i = 0; i < 10; ++i) {
    line.push_back(Json{{"timestamp_ms", i * 40}, {"x", 0.1 + 0.01 * i}, {"y", 0.2}, {"frame_idx", i + 5}});
  }
  const Json single = Json::array({Json{{"timestamp_ms", 7}, {"x", 0.4}, {"y", 0.6}, {"frame_idx", 3}}});
  const Json out = fit_trajectory(Json::array({line, Json::array(), single}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(json::dumps(out[0]["from_frame"]), "5");
  EXPECT_EQ(out[0]["to_frame"], 14);
  EXPECT_EQ(out[0]["knot_count"], 2);
  EXPECT_EQ(out[0]["compression_ratio"], 5.0);
  EXPECT_EQ(out[0]["max_error"], 0.0);
  const Json expected_single = Json::parse(
      R"({"from_frame": 3, "to_frame": 3, "knots": [{"t": 7, "x": 0.4, "y": 0.6, "vx": 0.0, "vy": 0.0}],
          "max_error": 0.0, "mean_error": 0.0, "source_points": 1, "knot_count": 1, "compression_ratio": 1.0})");
  EXPECT_EQ(json::dumps(out[1]), json::dumps(expected_single));
  EXPECT_THROW(fit_trajectory(Json::array({Json::array({Json{{"timestamp_ms", 0}, {"x", 0.1}}})})),
               std::out_of_range);
}

TEST(TrackKeyframes, SlicesAndForms) {
  const Json doc = {{"segments", Json::array({Json{{"knots", Json::array({knot(0, 0.5, 0, 0.5), knot(500, 1.0, 0, 0.5),
                                                                          knot(1000, 0.1, 0, 0.5)})}}})}};
  auto times = [](const Json& kfs) {
    std::vector<double> t;
    for (const Json& k : kfs) t.push_back(k["t"].get<double>());
    return t;
  };
  EXPECT_EQ(times(keyframes_from_track(doc)), (std::vector<double>{0.0, 0.5, 1.0}));
  const Json sliced = keyframes_from_track(doc, 0.2, 0.8);
  EXPECT_EQ(times(sliced), (std::vector<double>{0.0, 0.3, 0.6}));
  EXPECT_EQ(sliced[1]["x"], 1.0);
  const Json all = keyframes_from_track(doc);
  EXPECT_EQ(all[2]["x"], -0.8);
  EXPECT_EQ(json::dumps(all[0]),
            R"({"t": 0.0, "x": 0.0, "y": 0.0, "scale": 1.0, "rotation": 0.0, "opacity": 1.0, "ease": "linear"})");
  const Json masks = keyframes_from_track(doc, std::nullopt, 0.0, std::nullopt, "mask", 0.3);
  ASSERT_EQ(masks.size(), 1u);  // a slice ending on the first knot keeps that knot alone
  EXPECT_EQ(json::dumps(masks[0]), R"({"t": 0.0, "mask_x": 0.0, "mask_y": 0.0, "mask_w": 0.3, "mask_h": 0.3})");
  EXPECT_TRUE(keyframes_from_track(doc, 2.0, 3.0).empty());
  EXPECT_TRUE(keyframes_from_track(Json{{"segments", nullptr}}).empty());
}

TEST(ValidateFit, Summaries) {
  EXPECT_EQ(json::dumps(validate_fit(Json::array())), R"({"segments": 0, "warnings": ["no fitted segments"]})");
  auto seg = [](double max_error, int points, int knots, int from, int to) {
    return Json{{"max_error", max_error}, {"mean_error", max_error / 2}, {"source_points", points},
                {"knot_count", knots},    {"from_frame", from},           {"to_frame", to}};
  };
  Json r = validate_fit(Json::array({seg(0.01, 10, 3, 0, 9)}));
  EXPECT_EQ(r["compression_ratio"], 3.3);
  EXPECT_EQ(r["warnings"], Json::array());
  r = validate_fit(Json::array({seg(0.0, 7, 0, 0, 6)}));
  EXPECT_EQ(r["compression_ratio"], 7.0);
  Json ten = Json::array();
  for (int i = 0; i < 10; ++i) ten.push_back(seg(0.01, 10, 2, i * 10, i * 10 + 9));
  ten[2] = seg(0.021, 10, 2, 20, 29);
  ten[5] = seg(0.03456, 10, 2, 120, 180);
  ten[7] = seg(0.02001, 10, 2, 70, 79);
  ten[8] = seg(0.02, 10, 2, 80, 89);  // exactly at the budget passes
  r = validate_fit(ten);
  EXPECT_EQ(r["warnings"], Json::array({"3/10 segments over error budget 0.02; worst 0.03456 on frames 120-180"}));
  EXPECT_EQ(r["max_error"], 0.03456);
  EXPECT_EQ(r["stored_knots"], 20);
}

}  // namespace
}  // namespace kovtan::trackfit
