// Track segments: fitting samples into knots, looking them up, editing them, scoring coverage, and layer
// keyframes that follow them.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "tracking/clip_keyframes.h"
#include "tracking/track_edit.h"
#include "tracking/track_lookup.h"
#include "tracking/track_segments.h"

namespace kovtan::trackcurve {
namespace {

// Samples of frames [from, from + n) at 25 fps, moving along x by dx a frame.
Json moving(int from, int n, double dx, double x0 = 0.1) {
  Json out = Json::array();
  for (int k = 0; k < n; ++k) {
    const int i = from + k;
    out.push_back(Json{{"i", i}, {"t", i * 40.0}, {"x", x0 + dx * k}, {"y", 0.5}, {"s", 1.0}, {"r", 0.0}, {"c", 0.9}});
  }
  return out;
}

const Json kSeed = Json::array({0.2, 0.3, 0.6, 0.6});  // half its diagonal is 0.25

TEST(TrackSegmentFit, KnotCountsAndStatistics) {
  Json one = fit_track_segment(moving(4, 1, 0), 0.25);
  EXPECT_EQ(json::dumps(one),
            R"({"from_frame": 4, "to_frame": 4, "source_points": 1, "confidence": 0.9, "min_confidence": 0.9, )"
            R"("knots": [{"t": 160.0, "x": 0.1, "y": 0.5, "vx": 0.0, "vy": 0.0, "s": 1.0, "r": 0.0}], )"
            R"("max_error": 0.0, "mean_error": 0.0, "knot_count": 1, "compression_ratio": 1.0})");
  Json two = fit_track_segment(moving(0, 2, 0.3), 0.25);
  EXPECT_EQ(two["knot_count"], 2);
  EXPECT_EQ(two["max_error"], 0.0);
  Json line = fit_track_segment(moving(0, 100, 0.004), 0.25);
  EXPECT_EQ(line["knot_count"], 2);
  EXPECT_EQ(line["compression_ratio"], 50.0);

  // Alternating noise above the budget: insertion stops at the knot budget.
  Json noisy = Json::array();
  for (int i = 0; i < 1000; ++i) {
    noisy.push_back(Json{{"i", i}, {"t", i * 40.0}, {"x", 0.5 + (i % 2 ? 0.01 : -0.01)}, {"y", 0.5}});
  }
  Json r = fit_track_segment(noisy, 0.25);
  EXPECT_EQ(r["knot_count"], 600);
  EXPECT_GT(r["max_error"].get<double>(), 0.001);
  EXPECT_EQ(fit_track_segment(noisy, 0.25, TrackFitConfig{.max_knots = 1})["knot_count"], 2);
  r = fit_track_segment(Json(std::vector<Json>(noisy.begin(), noisy.begin() + 7)), 0.25, TrackFitConfig{.max_knots = 3});
  EXPECT_EQ(r["compression_ratio"], 2.3);
}

TEST(TrackSegmentFit, ScaleAndRotationWeightedBySeedBox) {
  struct Case {
    const char* name;
    double ds, dr, size_ref, want;
  };
  const Case cases[] = {
      {"scale 0.004 off", 0.004, 0, 0.25, 0.001},
      {"one degree off", 0, 1, 0.25, 0.00436},
      {"zero seed box ignores scale", 0.5, 0, 0.0, 0.0},
      {"zero seed box ignores rotation", 0, 30, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    Json s = moving(0, 3, 0.01);
    s[1]["s"] = 1.0 + c.ds;
    s[1]["r"] = c.dr;
    const Json seg = fit_track_segment(s, c.size_ref, TrackFitConfig{.max_knots = 2});
    EXPECT_EQ(seg["max_error"], c.want) << c.name;
  }
  // Through fit_track_segments, the box (0.2, 0.3, 0.6, 0.6) gives that weight.
  Json s = moving(0, 3, 0.01);
  s[1]["s"] = 1.004;
  const Json out = fit_track_segments(Json::array({s}), kSeed, TrackFitConfig{.max_knots = 2}, "retrack");
  EXPECT_EQ(out[0]["max_error"], 0.001);
  EXPECT_EQ(out[0]["source"], "retrack");
  EXPECT_EQ(out[0].back(), "retrack");  // the last key
}

TEST(TrackSegmentFit, BudgetMetExactlyStops) {
  Json s = moving(0, 3, 0.01);
  s[1]["s"] = 1.004;
  const double exact = std::abs(1.0 - 1.004) * 0.25;
  EXPECT_EQ(fit_track_segment(s, 0.25, TrackFitConfig{.max_error_norm = exact})["knot_count"], 2);
  EXPECT_EQ(fit_track_segment(s, 0.25, TrackFitConfig{.max_error_norm = std::nextafter(exact, 0.0)})["knot_count"], 3);
}

TEST(TrackSegmentFit, StoredValuesAndCorners) {
  Json s = Json::array({Json{{"i", 0}, {"t", 2.675}, {"x", 0.0}, {"y", 0.5}},
                        Json{{"i", 1}, {"t", 1002.675}, {"x", 0.123456789}, {"y", 0.5}}});
  Json k = fit_track_segment(s, 0.25)["knots"][0];
  EXPECT_EQ(k["t"], 2.67);
  EXPECT_EQ(k["vx"], 0.000123457);
  EXPECT_FALSE(k.contains("q"));
  s[0]["t"] = 100.0 / 3.0;
  EXPECT_EQ(fit_track_segment(s, 0.25)["knots"][0]["t"], 33.33);
  EXPECT_EQ(fit_track_segment(s, 0.25)["knots"][0]["s"], 1.0);  // no s or r: defaults
  EXPECT_EQ(fit_track_segment(s, 0.25)["knots"][0]["r"], 0.0);

  // Corners count only when every sample carries them; a bent corner path then adds a knot.
  Json q = moving(0, 3, 0.01);
  for (int i = 0; i < 3; ++i) q[i]["q"] = Json::array({0.1, 0.1, 0.2, 0.1, 0.2, 0.2, 0.1, 0.2});
  q[1]["q"][0] = 0.15;
  Json fitted = fit_track_segment(q, 0.25);
  EXPECT_EQ(fitted["knot_count"], 3);
  EXPECT_EQ(fitted["knots"][1]["q"][0], 0.15);
  q[2].erase("q");
  fitted = fit_track_segment(q, 0.25);
  EXPECT_EQ(fitted["knot_count"], 2);
  EXPECT_FALSE(fitted["knots"][0].contains("q"));
}

TEST(TrackSegmentFit, SegmentsInOrderAndFailures) {
  const Json a = moving(0, 5, 0.01), b = moving(20, 4, 0.01);
  const Json out = fit_track_segments(Json::array({Json::array(), a, Json::array(), b}), kSeed);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["from_frame"], 0);
  EXPECT_EQ(out[1]["from_frame"], 20);
  EXPECT_EQ(out[1]["to_frame"], 23);
  EXPECT_THROW(fit_track_segments(Json::array(), Json::array({0.1, 0.2, 0.3})), std::out_of_range);
  Json bad = moving(0, 3, 0.01);
  bad[1].erase("x");
  EXPECT_THROW(fit_track_segments(Json::array({a, bad}), kSeed), std::out_of_range);
  bad[1]["x"] = "0.1";
  EXPECT_THROW(fit_track_segment(bad, 0.25), std::invalid_argument);
  EXPECT_THROW(fit_track_segment(Json::array(), 0.25), std::out_of_range);
}

// A fitted segment over frames [from, from + n) at 25 fps.
Json segment(int from, int n, double confidence = 0.9, double dx = 0.004) {
  Json seg = fit_track_segment(moving(from, n, dx), 0.25);
  seg["confidence"] = confidence;
  return seg;
}

TEST(TrackLookup, CoverageAndPoses) {
  Json knots = Json::array({Json{{"t", 100.0}, {"x", 0.2}, {"y", 0.4}, {"vx", 0.0}, {"vy", 0.0}, {"s", 1.0}, {"r", 0.0},
                                 {"q", Json::array({0, 0, 1, 0, 1, 1, 0, 1})}},
                            Json{{"t", 200.0}, {"x", 0.6}, {"y", 0.4}, {"vx", 0.0}, {"vy", 0.0}, {"s", 2.0}, {"r", 10.0},
                                 {"q", Json::array({1, 1, 2, 1, 2, 2, 1, 2})}}});
  const Json segs = Json::array({Json{{"knots", knots}}});
  auto before = eval_track(segs, 99.5);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->x, 0.2);
  EXPECT_EQ(before->s, 1.0);
  EXPECT_FALSE(eval_track(segs, 99.49));
  EXPECT_FALSE(segment_at_time(segs, 99.9, 0.0));
  auto mid = eval_track(segs, 150.0);
  EXPECT_DOUBLE_EQ(mid->x, 0.4);
  EXPECT_DOUBLE_EQ(mid->s, 1.5);
  EXPECT_DOUBLE_EQ(mid->r, 5.0);
  EXPECT_EQ(*mid->q, (std::vector<double>{0.5, 0.5, 1.5, 0.5, 1.5, 1.5, 0.5, 1.5}));
  EXPECT_FALSE(mid->to_json().contains("t"));

  Json one_sided = segs;
  one_sided[0]["knots"][1].erase("q");
  EXPECT_FALSE(eval_track(one_sided, 150.0)->q);

  // Overlap: the first listed segment answers even at its very edge.
  const Json other = Json{{"knots", Json::array({Json{{"t", 0.0}, {"x", 0.9}, {"y", 0.9}, {"vx", 0}, {"vy", 0}},
                                                 Json{{"t", 1000.0}, {"x", 0.9}, {"y", 0.9}, {"vx", 0}, {"vy", 0}}})}};
  EXPECT_EQ(eval_track(Json::array({segs[0], other}), 200.4)->x, 0.6);
  EXPECT_EQ(eval_track(Json::array({other, segs[0]}), 150.0)->x, 0.9);
  EXPECT_FALSE(eval_track(Json::array({Json{{"knots", Json::array()}}}), 0.0));
  EXPECT_FALSE(eval_track(Json(), 0.0));
}

TEST(TrackEdit, CutKnots) {
  const Json curve = Json{{"knots", Json::array({Json{{"t", 0.0}, {"x", 0.0}, {"y", 0.0}, {"vx", 0.0}, {"vy", 0.0}},
                                                 Json{{"t", 100.0}, {"x", 1.0}, {"y", 0.0}, {"vx", 0.0}, {"vy", 0.0}}})}};
  auto x_at = [&](double t) { return eval_track(Json::array({curve}), t)->x; };
  EXPECT_DOUBLE_EQ(_cut_knot(curve, 40.0)["vx"].get<double>(), (x_at(41.0) - x_at(39.0)) / 2.0);
  EXPECT_DOUBLE_EQ(_cut_knot(curve, 0.0)["vx"].get<double>(), (x_at(1.0) - x_at(0.0)) / 1.0);
  EXPECT_EQ(_cut_knot(curve, 50.0)["x"], 0.5);
  const Json single = Json{{"knots", Json::array({Json{{"t", 5.0}, {"x", 0.3}, {"y", 0.3}, {"vx", 9.0}, {"vy", 9.0}}})}};
  EXPECT_EQ(_cut_knot(single, 5.0)["vx"], 0.0);
  EXPECT_THROW(_cut_knot(curve, 101.0), std::out_of_range);
}

TEST(TrackEdit, TrimAndSplice) {
  const Json seg = segment(0, 100);  // 0..3960 ms at 25 fps
  EXPECT_TRUE(_trim_segment(seg, 1000.0, 1040.0, 25.0));
  EXPECT_FALSE(_trim_segment(seg, 1000.0, 1039.9, 25.0));
  EXPECT_FALSE(_trim_segment(seg, 5000.0, 6000.0, 25.0));
  const auto whole = _trim_segment(seg, -100.0, 9000.0, 25.0);
  EXPECT_EQ((*whole)["knots"], seg["knots"]);
  EXPECT_THROW(_trim_segment(seg, 0.0, 100.0, 0.0), std::invalid_argument);

  const Json fresh = segment(40, 20, 0.7);
  const Json out = splice_segments(Json::array({seg}), Json::array({fresh}), 40, 60, 25.0);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["from_frame"], 0);
  EXPECT_EQ(out[0]["to_frame"], 39);
  EXPECT_EQ(out[1], fresh);
  EXPECT_EQ(out[2]["from_frame"], 60);
  EXPECT_EQ(out[2]["to_frame"], 99);
  EXPECT_EQ(out[2]["confidence"], seg["confidence"]);  // statistics of the whole segment

  // Equal from_frame: the kept piece first. A knotless segment disappears; one inside the span too.
  const Json inside = segment(45, 5);
  const Json at_zero = segment(0, 10);
  const Json spliced = splice_segments(Json::array({Json{{"knots", Json::array()}}, seg, inside}),
                                       Json::array({at_zero}), 40, 60, 25.0);
  ASSERT_EQ(spliced.size(), 3u);
  EXPECT_EQ(spliced[0]["to_frame"], 39);
  EXPECT_EQ(spliced[1], at_zero);
  EXPECT_EQ(splice_segments(Json(), Json::array({fresh, at_zero}), 0, 10, 25.0)[0], at_zero);
}

TEST(TrackEdit, Quality) {
  struct Case {
    const char* name;
    std::vector<std::tuple<int, int, double>> segs;  // from, to (inclusive), confidence
    long long start, end;
    double coverage, mean;
    Json gaps;
  };
  const Case cases[] = {
      {"no segments", {}, 0, 100, 0.0, 0.0, Json::parse(R"([{"from_frame": 0, "to_frame": 99}])")},
      {"empty range", {{0, 99, 0.9}}, 50, 50, 0.0, 0.0, Json::array()},
      {"one frame apart", {{0, 49, 0.9}, {51, 99, 0.9}}, 0, 100, 0.99, 0.9, Json::array()},
      {"two frames apart", {{0, 49, 0.9}, {52, 99, 0.9}}, 0, 100, 0.98, 0.9,
       Json::parse(R"([{"from_frame": 50, "to_frame": 51}])")},
      {"overlap counts once", {{40, 99, 0.5}, {0, 59, 0.9}}, 0, 100, 1.0, 0.74, Json::array()},
      {"the same span twice", {{0, 99, 0.9}, {0, 99, 0.9}}, 0, 100, 1.0, 0.9, Json::array()},
      {"nested adds nothing", {{0, 99, 0.8}, {10, 20, 0.1}}, 0, 100, 1.0, 0.8, Json::array()},
  };
  for (const auto& c : cases) {
    Json segs = Json::array();
    for (auto [from, to, conf] : c.segs) segs.push_back(Json{{"from_frame", from}, {"to_frame", to}, {"confidence", conf}});
    const Json q = track_quality(segs, c.start, c.end);
    EXPECT_EQ(q["coverage"], c.coverage) << c.name;
    EXPECT_EQ(q["mean_confidence"], c.mean) << c.name;
    EXPECT_EQ(q["gaps"], c.gaps) << c.name;
  }
  const Json no_conf = Json::array({Json{{"from_frame", 0}, {"to_frame", 9}}});
  EXPECT_EQ(track_quality(no_conf, 0, 10)["mean_confidence"], 1.0);
}

TEST(ClipKeyframes, SmoothingWidth) {
  struct Case {
    double sigma;
    int radius;
  };
  for (const Case c : {Case{6.0, 18}, Case{1.5, 4}}) {
    std::vector<double> v(101, 0.0);
    v[50] = 1.0;
    const std::vector<double> out = _smooth_runs(v, std::vector<bool>(101, true), c.sigma);
    EXPECT_GT(out[50 + c.radius], 0.0) << c.sigma;
    EXPECT_EQ(out[50 + c.radius + 1], 0.0) << c.sigma;
  }
  // Runs are smoothed apart, each padded with its own ends; lost samples are copied.
  const std::vector<double> v = {1, 1, 1, 9, 5, 5, 5};
  const std::vector<bool> valid = {true, true, true, false, true, true, true};
  const std::vector<double> smoothed = _smooth_runs(v, valid, 2.0);
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(smoothed[i], v[i], 1e-12) << i;
  EXPECT_EQ(_smooth_runs(v, valid, 0.0), v);
}

// A straight track over 0..2000 ms moving right and growing or turning as asked.
Json straight_track(double s_end = 1.0, double r_end = 0.0) {
  return Json::array({Json{{"knots", Json::array({Json{{"t", 0.0}, {"x", 0.3}, {"y", 0.5}, {"vx", 0.0002}, {"vy", 0.0}, {"s", 1.0}, {"r", 0.0}},
                                                  Json{{"t", 2000.0}, {"x", 0.7}, {"y", 0.5}, {"vx", 0.0002}, {"vy", 0.0}, {"s", s_end}, {"r", r_end}}})}}});
}

ClipKeyframeOptions sampled(int n, double dt_s) {
  ClipKeyframeOptions o;
  for (int i = 0; i < n; ++i) {
    o.local_times_s.push_back(i * dt_s);
    o.source_times_ms.push_back(i * dt_s * 1000.0);
  }
  return o;
}

TEST(ClipKeyframes, Reduction) {
  ClipKeyframeOptions o = sampled(61, 2.0 / 60);
  Json kfs = clip_keyframes_from_track(straight_track(), o);
  ASSERT_EQ(kfs.size(), 2u);  // linear motion: the ends alone
  EXPECT_EQ(json::dumps(kfs[0]),
            R"({"t": 0.0, "x": -0.4, "y": 0.0, "scale": 1.0, "rotation": 0.0, "opacity": 1.0, "ease": "linear"})");

  ClipKeyframeOptions two;
  two.local_times_s = {0.0, 1.0};
  two.source_times_ms = {std::nullopt, 500.0};
  two.max_keyframes = 0;
  two.hide_when_lost = true;
  kfs = clip_keyframes_from_track(straight_track(), two);
  ASSERT_EQ(kfs.size(), 2u);
  EXPECT_EQ(kfs[0]["opacity"], 0.0);
  EXPECT_EQ(kfs[0]["x"], kfs[1]["x"]);  // before the first tracked sample: its values

  ClipKeyframeOptions none = sampled(3, 10.0);  // every time past the track
  none.source_times_ms = {std::nullopt, 9e9, std::nullopt};
  EXPECT_TRUE(clip_keyframes_from_track(straight_track(), none).empty());

  ClipKeyframeOptions past = sampled(2, 0.1);
  past.source_times_ms.push_back(100.0);
  EXPECT_THROW(clip_keyframes_from_track(straight_track(), past), std::out_of_range);
}

TEST(ClipKeyframes, TransformKeepAndMask) {
  // A quarter turn of the track turns the offset (ox, oy) into (-oy, ox).
  ClipKeyframeOptions o = sampled(2, 2.0);
  o.offset = {0.2, 0.1};
  Json kfs = clip_keyframes_from_track(straight_track(1.0, 90.0), o);
  EXPECT_DOUBLE_EQ(kfs[1]["x"].get<double>(), 0.4 - 0.1);
  EXPECT_DOUBLE_EQ(kfs[1]["y"].get<double>(), 0.0 + 0.2);
  EXPECT_EQ(kfs[1]["rotation"], 90.0);

  o = sampled(2, 2.0);
  o.offset_mode = "keep";
  o.base = Json{{"x", 0.25}, {"y", -0.5}, {"scale", 2.0}};
  kfs = clip_keyframes_from_track(straight_track(2.0), o);
  EXPECT_EQ(kfs[0]["x"], 0.25);
  EXPECT_EQ(kfs[0]["y"], -0.5);
  EXPECT_EQ(kfs[0]["scale"], 2.0);
  EXPECT_EQ(kfs[1]["scale"], 4.0);

  // A mask that grows and shrinks back keeps following its size.
  Json grow = Json::array({Json{{"knots", Json::array({Json{{"t", 0.0}, {"x", 0.5}, {"y", 0.5}, {"vx", 0}, {"vy", 0}, {"s", 1.0}},
                                                        Json{{"t", 1000.0}, {"x", 0.5}, {"y", 0.5}, {"vx", 0}, {"vy", 0}, {"s", 2.0}},
                                                        Json{{"t", 2000.0}, {"x", 0.5}, {"y", 0.5}, {"vx", 0}, {"vy", 0}, {"s", 1.0}}})}}});
  o = sampled(61, 2.0 / 60);
  o.apply_as = "mask";
  kfs = clip_keyframes_from_track(grow, o);
  ASSERT_EQ(kfs.size(), 3u);
  EXPECT_EQ(kfs[1]["mask_w"], 2.0);
  EXPECT_EQ(kfs[2]["mask_h"], 1.0);
  EXPECT_EQ(json::dumps(kfs[0]),
            R"({"t": 0.0, "mask_x": 0.0, "mask_y": 0.0, "mask_w": 1.0, "mask_h": 1.0, "mask_rotation": 0.0})");

  // Position only: scale and rotation stay the base values.
  o = sampled(2, 2.0);
  o.apply_as = "position";
  kfs = clip_keyframes_from_track(straight_track(3.0, 45.0), o);
  EXPECT_EQ(kfs[1]["scale"], 1.0);
  EXPECT_EQ(kfs[1]["rotation"], 0.0);
}

}  // namespace
}  // namespace kovtan::trackcurve
