// Feature tracks on frames drawn in memory: a blurred random texture shifted by sub-pixel amounts, flat
// frames, and texture that disappears and comes back.
#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "camera_solve/feature_tracks.h"
#include "common/errors.h"

namespace kovtan::camsolve {
namespace {

constexpr int kW = 640, kH = 360;

cv::Mat texture() {
  static const cv::Mat tex = [] {
    cv::Mat noise(kH + 200, kW + 200, CV_8UC1);
    cv::RNG rng(11);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat blurred;
    cv::GaussianBlur(noise, blurred, cv::Size(0, 0), 2.0);
    cv::normalize(blurred, blurred, 0, 255, cv::NORM_MINMAX);
    return blurred;
  }();
  return tex;
}

// The texture moved by (dx, dy) pixels: content at (x, y) appears at (x + dx, y + dy).
cv::Mat shifted(double dx, double dy) {
  const cv::Matx23d M(1, 0, dx - 100, 0, 1, dy - 100);
  cv::Mat out;
  cv::warpAffine(texture(), out, M, cv::Size(kW, kH), cv::INTER_CUBIC, cv::BORDER_REFLECT);
  return out;
}

cv::Mat flat() { return cv::Mat(kH, kW, CV_8UC1, cv::Scalar(128)); }

std::pair<int, int> tracked_run(const TrackArray& xy, int k) {
  int first = -1, last = -1;
  for (int i = 0; i < xy.frames; ++i) {
    if (!std::isnan(xy.at(i, k).x)) {
      if (first < 0) first = i;
      EXPECT_TRUE(last < 0 || last == i - 1) << "slot " << k << " has a gap";
      last = i;
    }
  }
  return {first, last};
}

TEST(FeatureTracks, FollowsSubPixelMotion) {
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 30; ++i) frames.push_back(shifted(0.7 * i, 0.3 * i));
  const TrackArray xy = track_features(frames);
  ASSERT_GT(xy.features, 100);
  std::vector<double> errors;
  for (int k = 0; k < xy.features; ++k) {
    for (int i = 1; i < xy.frames; ++i) {
      const cv::Point2f a = xy.at(i - 1, k), b = xy.at(i, k);
      if (std::isnan(a.x) || std::isnan(b.x)) continue;
      errors.push_back(std::hypot(b.x - a.x - 0.7, b.y - a.y - 0.3));
    }
  }
  std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
  EXPECT_LT(errors[errors.size() / 2], 0.1);
  for (int k = 0; k < xy.features; ++k) tracked_run(xy, k);
}

TEST(FeatureTracks, SurvivalRule) {
  struct Case {
    const char* name;
    bool fwd, bwd;
    cv::Point2f back, next;
    bool survives;
  };
  const cv::Point2f prev(100, 100);
  const Case cases[] = {
      {"clean", true, true, {100, 100}, {2.0f, 2.0f}, true},
      {"forward lost", false, true, {100, 100}, {50, 50}, false},
      {"backward lost", true, false, {100, 100}, {50, 50}, false},
      {"back just inside the threshold", true, true, {100.99f, 100}, {50, 50}, true},
      {"back exactly at the threshold", true, true, {101, 100}, {50, 50}, false},
      {"x 1.99", true, true, {100, 100}, {1.99f, 50}, false},
      {"x = w - 2", true, true, {100, 100}, {kW - 2.0f, 50}, false},
      {"x just inside the right edge", true, true, {100, 100}, {kW - 2.01f, 50}, true},
      {"y = h - 2", true, true, {100, 100}, {50, kH - 2.0f}, false},
      {"y 1.99", true, true, {100, 100}, {50, 1.99f}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_survives(c.fwd, c.bwd, prev, c.back, c.next, kW, kH, 1.0), c.survives) << c.name;
  }
}

TEST(FeatureTracks, LateCornersAndLostFeaturesGetTheirOwnSlots) {
  // Texture from frame 7 on: every slot is empty before frame 7.
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 12; ++i) frames.push_back(i < 7 ? flat() : shifted(0.5 * i, 0));
  TrackArray xy = track_features(frames);
  ASSERT_GT(xy.features, 0);
  for (int k = 0; k < xy.features; ++k) EXPECT_GE(tracked_run(xy, k).first, 7) << k;

  // The texture vanishes on frames 12–15 and comes back: the old features end at 11, new slots start at 16.
  frames.clear();
  for (int i = 0; i < 20; ++i) frames.push_back(i >= 12 && i < 16 ? flat() : shifted(0.5 * i, 0));
  xy = track_features(frames);
  int before = 0, after = 0;
  for (int k = 0; k < xy.features; ++k) {
    const auto [first, last] = tracked_run(xy, k);
    if (first < 12) {
      EXPECT_LE(last, 11) << k;
      ++before;
    } else {
      EXPECT_GE(first, 16) << k;
      ++after;
    }
  }
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
}

TEST(FeatureTracks, FailuresAndProgress) {
  std::vector<double> fractions;
  const std::vector<cv::Mat> blank(25, flat());
  try {
    track_features(blank, SolveConfig{}, [&](double f) { fractions.push_back(f); });
    FAIL() << "no corners must fail";
  } catch (const SolveError& e) {
    EXPECT_STREQ(e.what(), "This shot has too little detail to solve");
  }
  EXPECT_EQ(fractions, (std::vector<double>{0.2, 0.4}));  // decided after the last frame

  fractions.clear();
  std::vector<cv::Mat> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(shifted(i, 0));
  track_features(nine, SolveConfig{}, [&](double f) { fractions.push_back(f); });
  EXPECT_TRUE(fractions.empty());

  int asked = 0;
  try {
    track_features(nine, SolveConfig{}, {}, [&] {
      ++asked;
      return true;
    });
    FAIL() << "a stop must fail";
  } catch (const SolveError& e) {
    EXPECT_STREQ(e.what(), "Stopped");
  }
  EXPECT_EQ(asked, 1);
}

TEST(FeatureTracks, TopUpOnlyBelowEightyFivePercent) {
  const cv::Mat frame = shifted(0, 0);
  for (const auto& [live, max_added] : {std::pair{511, 0}, std::pair{510, 90}}) {
    FeatureTracker tracker(1, kW, kH, SolveConfig{});
    // Live features packed into the top-left corner leave the rest of the frame open for corners.
    for (int k = 0; k < live; ++k) tracker.add_live(cv::Point2f(static_cast<float>(k % 30), static_cast<float>(k / 30)), 0);
    tracker.detect(frame, 0);
    const int added = static_cast<int>(tracker.slot_count()) - live;
    if (max_added == 0) {
      EXPECT_EQ(added, 0);
    } else {
      EXPECT_GT(added, 0);
      EXPECT_LE(added, max_added);
    }
  }
}

}  // namespace
}  // namespace kovtan::camsolve
