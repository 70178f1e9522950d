#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/errors.h"
#include "tracking/track_job.h"

namespace kovtan::trackpro {
namespace {

using Events = std::vector<std::pair<std::string, Json>>;

// A 100 x 50 quad whose top edge points at `deg` degrees, corner 0 at (200, 100).
Quad quad_at_angle(double deg) {
  const double a = deg * CV_PI / 180.0;
  const cv::Point2f o(200, 100);
  const cv::Point2f along(static_cast<float>(100 * std::cos(a)), static_cast<float>(100 * std::sin(a)));
  const cv::Point2f down(static_cast<float>(-50 * std::sin(a)), static_cast<float>(50 * std::cos(a)));
  return Quad{o, o + along, o + along + down, o + down};
}

class TrackProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>();
    previous_ = set_clock(clock_);
    job_.fps = 25.0;
    job_.W = 640;
    job_.H = 360;
    job_.ref_area = 100.0 * 50.0;
    job_.on_event = [this](const std::string& name, const Json& data) { events_.emplace_back(name, data); };
  }
  void TearDown() override { set_clock(previous_); }

  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<Clock> previous_;
  TrackJob job_;
  Events events_;
};

TEST_F(TrackProgressTest, TicksReportProgress) {
  job_.total_steps = 3;
  const double want_overall[] = {33.3, 66.7, 100.0, 100.0};  // once at 100, every tick reports
  for (int t = 0; t < 4; ++t) job_._tick("forward", t + 1, 5);
  ASSERT_EQ(events_.size(), 4u);
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(events_[t].first, "progress");
    EXPECT_EQ(events_[t].second["overall_pct"].get<double>(), want_overall[t]) << "tick " << t;
  }
  EXPECT_EQ(events_[0].second.dump(), R"({"direction":"forward","pct":25.0,"overall_pct":33.3})");
  EXPECT_EQ(job_.state.done, 4);
}

TEST_F(TrackProgressTest, ProgressIsThinnedToWholePoints) {
  job_.total_steps = 1000;
  for (int t = 1; t <= 25; ++t) job_._tick("backward", t, 1001);
  // 0.1 (first tick, against -1.0), then 1.1, 2.1: one event per point of progress.
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0].second["overall_pct"].get<double>(), 0.1);
  EXPECT_EQ(events_[1].second["overall_pct"].get<double>(), 1.1);
  EXPECT_EQ(events_[2].second["overall_pct"].get<double>(), 2.1);
  EXPECT_EQ(job_.state.last_pct, 2.1);
}

TEST_F(TrackProgressTest, TwoFramePassReportsItsWholePass) {
  job_.total_steps = 10;
  job_._tick("forward", 1, 2);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].second["pct"].get<double>(), 100.0);
  EXPECT_EQ(events_[0].second["overall_pct"].get<double>(), 10.0);
}

TEST_F(TrackProgressTest, StopTestCancelsAfterReporting) {
  job_.total_steps = 10;
  bool stop = false;
  job_.should_stop = [&stop] { return stop; };
  job_._tick("forward", 1, 11);
  stop = true;
  try {
    job_._tick("search", 2, 11);  // no event due at this tick; the test still runs
    FAIL() << "expected cancellation";
  } catch (const TrackError& e) {
    EXPECT_STREQ(e.what(), "Tracking was cancelled");
  }
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(TrackProgressTest, TotalSteps) {
  EXPECT_EQ(_total_steps({}), 1);
  EXPECT_EQ(_total_steps({{"forward", {5}}}), 1);
  EXPECT_EQ(_total_steps({{"forward", {5, 6, 7}}, {"backward", {5, 4}}}), 3);
}

TEST_F(TrackProgressTest, SampleAngleUnwrap) {
  struct Case {
    double prev;
    double quad_deg;
    double want;
  };
  const Case cases[] = {
      {179.0, -179.0, 181.0}, {0.0, 179.0, 179.0},  {0.0, 180.0, 180.0},  // +180 exactly is not wrapped
      {180.0, 0.0, 0.0},      {-180.0, 0.0, 0.0},   {181.0, -179.0, 181.0},
      {-170.0, 175.0, -185.0},
  };
  job_.base_rot = 10.0;
  for (const auto& c : cases) {
    double cell = c.prev;
    const TrackSample s = job_._sample(3, quad_at_angle(c.quad_deg), 0.9, cell);
    EXPECT_NEAR(cell, c.want, 1e-4) << c.prev << " -> " << c.quad_deg;
    EXPECT_NEAR(s.r, c.want + 10.0, 1e-4) << c.prev << " -> " << c.quad_deg;
  }
}

TEST_F(TrackProgressTest, SampleFieldsByMode) {
  const Quad seed = quad_at_angle(0.0);  // centre (250, 125), area 5000
  const Quad bigger{cv::Point2f(100, 50), cv::Point2f(300, 50), cv::Point2f(300, 150), cv::Point2f(100, 150)};
  job_.base_rot = 7.5;
  struct Case {
    std::string mode;
    Quad q;
    double s;
    double r;
    bool has_q;
  };
  const Case cases[] = {
      {"transform", seed, 1.0, 7.5, false},
      {"transform", bigger, 2.0, 7.5, false},
      {"position", bigger, 1.0, 7.5, false},
      {"perspective", bigger, 2.0, 7.5, true},
  };
  for (const auto& c : cases) {
    job_.mode = c.mode;
    double cell = 0.0;
    const TrackSample s = job_._sample(0, c.q, 1.0, cell);
    EXPECT_EQ(s.t, 0.0);
    EXPECT_EQ(s.c, 1.0);
    EXPECT_DOUBLE_EQ(s.s, c.s) << c.mode;
    EXPECT_DOUBLE_EQ(s.r, c.r) << c.mode;
    EXPECT_EQ(s.q.has_value(), c.has_q) << c.mode;
    const Json j = s.to_json();
    EXPECT_EQ(j.contains("q"), c.has_q);
    EXPECT_EQ(j.begin().key(), "i");
  }
  job_.mode = "perspective";
  double cell = 0.0;
  const TrackSample s = job_._sample(50, bigger, 0.6, cell);
  EXPECT_EQ(s.t, 2000.0);
  EXPECT_DOUBLE_EQ(s.x, 200.0f / 640.0f);
  EXPECT_DOUBLE_EQ(s.y, 100.0f / 360.0f);  // single-precision division
  ASSERT_EQ(s.to_json()["q"].size(), 8u);
  EXPECT_DOUBLE_EQ((*s.q)[2], 300.0f / 640.0f);
  EXPECT_DOUBLE_EQ((*s.q)[7], 150.0f / 360.0f);
  // Off the frame nothing is clamped.
  const Quad off{cv::Point2f(-100, 0), cv::Point2f(-50, 0), cv::Point2f(-50, 10), cv::Point2f(-100, 10)};
  EXPECT_LT(job_._sample(1, off, 0.5, cell).x, 0.0);
}

TEST_F(TrackProgressTest, PointsAreSpacedAndRounded) {
  TrackSample p;
  p.i = 12;
  p.t = 12.25;      // 1 decimal: 12.2
  p.x = 0.015625;   // 5 decimals: 0.01562
  p.y = 0.046875;   // 5 decimals: 0.04688
  p.s = 1.03125;    // 4 decimals: 1.0312
  p.r = -0.375;     // 2 decimals: -0.38
  job_._point(p);   // 1000.0 s
  clock_->advance_s(0.1);
  job_._point(p);   // 0.1 s later: none
  clock_->advance_s(0.15);
  job_._point(p);   // 0.25 s after the first
  clock_->advance_s(0.19);
  job_._point(p);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].first, "point");
  EXPECT_EQ(events_[0].second.dump(), R"({"frame_idx":12,"t":12.2,"x":0.01562,"y":0.04688,"s":1.0312,"r":-0.38})");
  EXPECT_DOUBLE_EQ(job_.state.last_point, 1000.25);
}

}  // namespace
}  // namespace kovtan::trackpro
