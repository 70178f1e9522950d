#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tracking/textured_scene.h"
#include "tracking/transform_tracker.h"

namespace kovtan::trackpro {
namespace {

using namespace kovtan::trackpro::testing;

Quad rect(float x, float y, float w, float h) {
  return Quad{cv::Point2f(x, y), cv::Point2f(x + w, y), cv::Point2f(x + w, y + h), cv::Point2f(x, y + h)};
}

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

}  // namespace
}  // namespace kovtan::trackpro
