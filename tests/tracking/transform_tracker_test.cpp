#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/video/tracking.hpp>

#include "tracking/rect_quad.h"
#include "tracking/textured_scene.h"
#include "tracking/transform_tracker.h"

namespace kovtan::trackpro {
namespace {

using namespace kovtan::trackpro::testing;

TEST(TransformTrackerTest, GridForAFeaturelessRegion) {
  const cv::Mat flat(120, 160, CV_8U, cv::Scalar(77));
  const TransformTracker t(flat, rect(0, 0, 100, 50), "transform", TrackConfig{});
  EXPECT_FALSE(t.ref_ok);
  ASSERT_EQ(t.points.size(), 36u);
  EXPECT_NEAR(t.points[0].x, 20, 1e-4);
  EXPECT_NEAR(t.points[0].y, 10, 1e-4);
  EXPECT_NEAR(t.points[1].x, 32, 1e-4);
  EXPECT_NEAR(t.points[5].x, 80, 1e-4);
  EXPECT_NEAR(t.points[6].x, 20, 1e-4);
  EXPECT_NEAR(t.points[6].y, 16, 1e-4);
  EXPECT_NEAR(t.points[35].x, 80, 1e-4);
  EXPECT_NEAR(t.points[35].y, 40, 1e-4);
}

TEST(TransformTrackerTest, FlowWindowConfidenceAndWarnings) {
  struct Window {
    double side;
    int win;
  };
  for (const auto& c : {Window{47.9, 11}, Window{48, 13}, Window{100, 25}, Window{119, 29}, Window{120, 31},
                        Window{500, 31}, Window{1, 11}}) {
    EXPECT_EQ(_flow_window(c.side), c.win) << c.side;
  }
  struct Conf {
    double ratio, sim, conf;
  };
  for (const auto& c : {Conf{0.75, 0.5, 0.75}, Conf{0.3, 0.2, 0.35}, Conf{0.3, -0.4, 0.25}, Conf{1.0, 1.0, 1.0}}) {
    EXPECT_NEAR(_flow_confidence(c.ratio, c.sim), c.conf, 1e-12) << c.ratio << " " << c.sim;
  }
  struct Signs {
    double ratio, sim;
    bool ref_ok;
    double ref_sim;
    bool rejected;
  };
  const Signs cases[] = {
      {0.2, 0.45, true, 0.9, true},    // low ratio and low similarity, whatever the reference says
      {0.2, 0.45, false, 0.0, true},
      {0.2, 0.5, true, 0.15, false},   // low ratio alone is accepted
      {0.5, 0.4, true, 0.1, true},     // low similarity to both patches
      {0.5, 0.4, false, 0.1, false},   // an untextured reference is never a sign
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_warning_signs(c.ratio, c.sim, c.ref_ok, c.ref_sim) >= 2, c.rejected) << c.ratio << " " << c.sim;
  }
}

TEST(TransformTrackerTest, SearchWindowFollowsTheVelocity) {
  // Box 100..140 x 50..80: margin 24; velocity (2.5, -1.5) rounds half to even to (2, -2).
  const cv::Rect still = _search_window(100, 50, 140, 80, {0, 0}, 640, 360);
  const cv::Rect moving = _search_window(100, 50, 140, 80, {2.5f, -1.5f}, 640, 360);
  EXPECT_EQ(still, cv::Rect(76, 26, 88, 78));
  EXPECT_EQ(moving.tl() - still.tl(), cv::Point(2, -2));
  EXPECT_EQ(moving.size(), still.size());
  EXPECT_EQ(_search_window(0, 0, 100, 10, {0, 0}, 120, 200), cv::Rect(0, 0, 120, 70));  // margin 60, clipped
}

// Counts refinements.
class CountingTracker : public TransformTracker {
 public:
  using TransformTracker::TransformTracker;
  Quad _refine(const cv::Mat& gray, const Quad& q) const override {
    refined_at.push_back(k);
    return TransformTracker::_refine(gray, q);
  }
  mutable std::vector<long long> refined_at;
};

class TrackerStepsTest : public ::testing::Test {
 protected:
  cv::Mat frame_at(double dx) {
    return to_gray(draw_square(bg_, texture_, {200 + dx, 160}, 0.0, 1.0));
  }
  const cv::Mat bg_ = smooth_background(400, 300);
  const cv::Mat texture_ = cell_texture(80, 4);
  const cv::Mat blank_ = to_gray(smooth_background(400, 300));
};

TEST_F(TrackerStepsTest, FollowsRejectsAndLoses) {
  Quad seed;
  draw_square(bg_, texture_, {200, 160}, 0.0, 1.0, &seed);
  CountingTracker t(frame_at(0), seed, "transform", TrackConfig{});
  // Steps 1..4 follow the square 2 px a frame; 5, 6, 7 see it gone; the first of them is where it was lost.
  for (int s = 1; s <= 4; ++s) {
    const auto r = t.step(frame_at(2.0 * s));
    ASSERT_TRUE(r) << "step " << s;
    EXPECT_NEAR(quad_centre(r->quad).x, quad_centre(seed).x + 2.0 * s, 0.5) << "step " << s;
    EXPECT_GT(r->conf, 0.5);
  }
  EXPECT_NEAR(t.velocity.x, 2.0, 0.5);
  EXPECT_EQ(t.refined_at, std::vector<long long>{4});  // the 4th accepted step of the run
  const Quad before = t.quad;
  for (int s = 5; s <= 7; ++s) {
    EXPECT_FALSE(t.step(blank_)) << "step " << s;
    EXPECT_EQ(t.first_bad, 5);
    EXPECT_EQ(t.lost_at, s == 7 ? std::optional<long long>(5) : std::nullopt) << "step " << s;
    EXPECT_EQ(t.quad, before);  // a rejected step changes nothing but the counters
  }
  EXPECT_EQ(t.k, 7);
}

TEST_F(TrackerStepsTest, RejectionRestartsTheRefinementCount) {
  Quad seed;
  draw_square(bg_, texture_, {200, 160}, 0.0, 1.0, &seed);
  CountingTracker t(frame_at(0), seed, "transform", TrackConfig{});
  double x = 0;
  for (int s = 1; s <= 3; ++s) ASSERT_TRUE(t.step(frame_at(x += 2)));
  EXPECT_FALSE(t.step(blank_));  // step 4 rejected: the run starts again
  EXPECT_FALSE(t.lost_at);
  for (int s = 5; s <= 8; ++s) ASSERT_TRUE(t.step(frame_at(x += 2))) << "step " << s;
  EXPECT_EQ(t.refined_at, std::vector<long long>{8});
  EXPECT_EQ(t.bad_run, 0);
  EXPECT_FALSE(t.first_bad);
}

// Corners over the whole frame under a mask of the region, and flow from plain frames (both pyramids built
// inside every call): the tracker's box-only scoring and reused pyramids must give exactly these.
std::vector<cv::Point2f> masked_frame_corners(const cv::Mat& gray, const Quad& quad, int max_corners) {
  const cv::Point2f centre = quad_centre(quad);
  std::vector<cv::Point> inner;
  for (const auto& p : quad) {
    const cv::Point2f moved = centre + (p - centre) * 0.9f;
    inner.emplace_back(static_cast<int>(moved.x), static_cast<int>(moved.y));
  }
  cv::Mat mask = cv::Mat::zeros(gray.size(), CV_8U);
  cv::fillConvexPoly(mask, inner, cv::Scalar(255));
  std::vector<cv::Point2f> corners;
  const double side = std::sqrt(std::max(_area(quad), 1.0));
  cv::goodFeaturesToTrack(gray, corners, max_corners, 0.01, std::max(3.0, side / 24.0), mask, 5);
  return corners;
}

std::pair<std::vector<cv::Point2f>, std::vector<cv::Point2f>> plain_frame_flow(const cv::Mat& from, const cv::Mat& to,
                                                                               const std::vector<cv::Point2f>& points,
                                                                               const Quad& quad, double fb_thresh) {
  const int win = _flow_window(std::sqrt(std::max(_area(quad), 1.0)));
  const cv::TermCriteria crit(cv::TermCriteria::EPS | cv::TermCriteria::COUNT, 30, 0.01);
  std::vector<cv::Point2f> p1, back;
  std::vector<uchar> st1, st2;
  std::vector<float> err;
  cv::calcOpticalFlowPyrLK(from, to, points, p1, st1, err, cv::Size(win, win), 3, crit);
  cv::calcOpticalFlowPyrLK(to, from, p1, back, st2, err, cv::Size(win, win), 3, crit);
  std::pair<std::vector<cv::Point2f>, std::vector<cv::Point2f>> out;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (st1[i] == 1 && st2[i] == 1 && cv::norm(points[i] - back[i]) < fb_thresh) {
      out.first.push_back(points[i]);
      out.second.push_back(p1[i]);
    }
  }
  return out;
}

// A busy frame: random cells of every size over noise, corners everywhere, also at the frame's edges.
cv::Mat busy_frame(int w, int h, unsigned seed) {
  cv::RNG rng(seed);
  cv::Mat f(h, w, CV_8U);
  rng.fill(f, cv::RNG::UNIFORM, 0, 40);
  for (int i = 0; i < w * h / 300; ++i) {
    const cv::Point p(rng.uniform(-10, w), rng.uniform(-10, h));
    cv::rectangle(f, cv::Rect(p, cv::Size(rng.uniform(3, 30), rng.uniform(3, 30))), cv::Scalar(rng.uniform(0, 256)),
                  cv::FILLED);
  }
  return f;
}

TEST(TransformTrackerTest, BoxScoredCornersEqualTheMaskedFrame) {
  const cv::Mat frame = busy_frame(320, 180, 3);
  struct Case {
    const char* what;
    Quad quad;
  };
  const Case cases[] = {
      {"inside", rect(100, 50, 80, 60)},
      {"touching the top-left corner", rect(0, 0, 70, 40)},
      {"touching the bottom-right corner", rect(250, 120, 70, 60)},
      {"partly outside", rect(-30, 100, 90, 120)},
      {"tiny (spacing 3)", rect(150, 90, 9, 7)},
      {"large (spacing 12.3)", rect(10, 10, 300, 160)},
      {"turned", Quad{cv::Point2f(160.4f, 20.7f), cv::Point2f(250.2f, 90.1f), cv::Point2f(170.9f, 170.3f),
                      cv::Point2f(81.5f, 100.6f)}},
      {"odd spacing (7.4)", rect(33.3f, 17.9f, 177.6f, 177.6f)},
  };
  for (const Case& c : cases) {
    for (const int max_corners : {200, 12}) {
      TrackConfig cfg;
      cfg.max_corners = max_corners;
      const TransformTracker t(frame, c.quad, "transform", cfg);
      const std::vector<cv::Point2f> expected = masked_frame_corners(frame, c.quad, max_corners);
      if (expected.size() < 8) {
        EXPECT_EQ(t.points.size(), 36u) << c.what;  // the grid
        continue;
      }
      EXPECT_EQ(t.points, expected) << c.what << ", at most " << max_corners;
    }
  }
}

TEST(TransformTrackerTest, ReusedPyramidsGiveThePlainFramesFlow) {
  // 320x180 keeps fewer pyramid levels for a large window than for a small one: every step's window
  // must build its own.
  const cv::Mat bg = smooth_background(320, 180);
  const cv::Mat texture = cell_texture(64, 5);
  auto frame_at = [&](double t) { return to_gray(draw_square(bg, texture, {120 + 6 * t, 90 + 2 * t}, 3 * t, 1 + 0.1 * t)); };
  Quad seed;
  draw_square(bg, texture, {120, 90}, 0, 1, &seed);
  TransformTracker t(frame_at(0), seed, "transform", TrackConfig{});
  for (int s = 1; s <= 8; ++s) {
    // Steps 3 and 7 see a blank frame, a rejected step: the next one tracks from the last accepted frame again.
    const cv::Mat gray = s % 4 == 3 ? to_gray(bg) : frame_at(s);
    const auto expected = plain_frame_flow(t.last_gray, gray, t.points, t.quad, t.cfg.fb_thresh);
    const auto flow = t._flow(gray);
    ASSERT_TRUE(flow) << "step " << s;
    EXPECT_EQ(flow->first, expected.first) << "step " << s;
    EXPECT_EQ(flow->second, expected.second) << "step " << s;
    t.step(gray);
  }
  // The window grew with the region across the steps, and both kinds of step were taken.
  EXPECT_GT(_flow_window(std::sqrt(_area(t.quad))), _flow_window(std::sqrt(_area(seed))));
  EXPECT_EQ(t.k, 8);
}

}  // namespace
}  // namespace kovtan::trackpro
