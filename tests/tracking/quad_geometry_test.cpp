#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "tracking/quad.h"
#include "tracking/track_config.h"

namespace kovtan::trackpro {
namespace {

Quad Q(float x0, float y0, float x1, float y1, float x2, float y2, float x3, float y3) {
  return Quad{cv::Point2f(x0, y0), cv::Point2f(x1, y1), cv::Point2f(x2, y2), cv::Point2f(x3, y3)};
}

// A quad turned by `deg` (clockwise on screen for positive degrees) about its centre.
Quad turned(const Quad& q, double deg) {
  const cv::Point2f c = quad_centre(q);
  const double a = deg * CV_PI / 180.0;
  Quad out;
  for (int i = 0; i < 4; ++i) {
    const double dx = q[i].x - c.x, dy = q[i].y - c.y;
    out[i] = cv::Point2f(static_cast<float>(c.x + dx * std::cos(a) - dy * std::sin(a)),
                         static_cast<float>(c.y + dx * std::sin(a) + dy * std::cos(a)));
  }
  return out;
}

TEST(TrackConfigTest, DefaultsAndModes) {
  const TrackConfig cfg;
  EXPECT_EQ(cfg.track_width, 960);
  EXPECT_EQ(cfg.chunk_frames, 96);
  EXPECT_EQ(cfg.cache_chunks, 3);
  EXPECT_EQ(cfg.max_corners, 160);
  EXPECT_EQ(cfg.min_points, 24);
  EXPECT_EQ(cfg.redetect_every, 12);
  EXPECT_DOUBLE_EQ(cfg.fb_thresh, 1.2);
  EXPECT_DOUBLE_EQ(cfg.ransac_thresh, 1.5);
  EXPECT_EQ(cfg.lost_patience, 3);
  EXPECT_EQ(cfg.refine_every, 4);
  EXPECT_DOUBLE_EQ(cfg.refine_min_cc, 0.8);
  EXPECT_EQ(cfg.template_long_side, 96);
  EXPECT_DOUBLE_EQ(cfg.template_accept, 0.55);
  EXPECT_EQ(cfg.min_segment_frames, 5);
  EXPECT_DOUBLE_EQ(cfg.dense_search_s, 1.5);
  EXPECT_DOUBLE_EQ(cfg.sparse_search_step_s, 0.25);
  EXPECT_EQ(cfg.max_reacquires, 12);
  EXPECT_EQ(cfg.fingerprint_long_side, 256);
  EXPECT_EQ(cfg.fingerprint_min_matches, 10);
  EXPECT_EQ(cfg.fingerprint_min_inliers, 8);
  EXPECT_EQ(mode_error_message(), "mode must be one of position, transform, perspective");
  EXPECT_TRUE(is_mode("perspective"));
  EXPECT_FALSE(is_mode("Position"));
  EXPECT_FALSE(is_mode(""));
}

TEST(QuadTest, BoxToQuad) {
  struct Case {
    std::vector<double> box;
    Quad want;
  };
  const Case cases[] = {
      {{0.25, 0.25, 0.75, 0.75}, Q(160, 90, 480, 90, 480, 270, 160, 270)},
      {{0.0, 0.0, 1.0, 1.0}, Q(0, 0, 640, 0, 640, 360, 0, 360)},  // the full width maps to W, not W - 1
      {{0.75, 0.25, 0.25, 0.75}, Q(480, 90, 160, 90, 160, 270, 480, 270)},  // mirrored, not reordered
  };
  for (const auto& c : cases) {
    const Quad q = _quad_from_box(c.box, 640, 360);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(q[i], c.want[i]) << "corner " << i << " of box " << c.box[0] << "," << c.box[1];
    }
  }
  EXPECT_THROW(_quad_from_box(std::vector<double>{0.1, 0.2, 0.3}, 640, 360), std::invalid_argument);
  EXPECT_THROW(_quad_from_box(std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5}, 640, 360), std::invalid_argument);
}

TEST(QuadTest, AreaConvexityAndAngle) {
  const Quad box = Q(160, 90, 480, 90, 480, 270, 160, 270);
  struct Case {
    std::string name;
    Quad q;
    double area;
    bool convex;
  };
  const Case cases[] = {
      {"640x360 box", box, 57600.0, true},
      {"6x6", Q(0, 0, 6, 0, 6, 6, 0, 6), 36.0, true},
      {"counter-clockwise", Q(160, 90, 160, 270, 480, 270, 480, 90), 57600.0, true},
      {"bow-tie", Q(0, 0, 2, 2, 2, 0, 0, 2), 0.0, false},
      {"dart", Q(0, 0, 10, 0, 3, 3, 0, 10), 30.0, false},
      {"corner 1 on the diagonal", Q(0, 0, 5, 5, 10, 10, 0, 10), 50.0, false},
      {"all corners equal", Q(3, 3, 3, 3, 3, 3, 3, 3), 0.0, false},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(_area(c.q), c.area) << c.name;
    EXPECT_EQ(_convex(c.q), c.convex) << c.name;
  }
  const Quad nan_quad = Q(NAN, 0, 10, 0, 10, 10, 0, 10);
  EXPECT_FALSE(_convex(nan_quad));
  EXPECT_TRUE(std::isnan(_area(nan_quad)));

  struct AngleCase {
    std::string name;
    Quad q;
    double deg;
  };
  const AngleCase angles[] = {
      {"upright", box, 0.0},
      {"turned 30 clockwise", turned(box, 30.0), 30.0},
      {"turned 90 counter-clockwise", turned(box, -90.0), -90.0},
      {"corners 0 and 1 swapped", Q(480, 90, 160, 90, 480, 270, 160, 270), 180.0},
      {"equal corners", Q(3, 3, 3, 3, 3, 3, 3, 3), 0.0},
  };
  for (const auto& c : angles) EXPECT_NEAR(_edge_angle(c.q), c.deg, 1e-4) << c.name;
}

TEST(QuadTest, ApplyMapsEveryShape) {
  const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 5, 0, 1, -2);
  const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
  const std::vector<cv::Point2f> list = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
  cv::Mat two_channel(4, 1, CV_32FC2);
  for (int i = 0; i < 4; ++i) two_channel.at<cv::Vec2f>(i) = cv::Vec2f(list[i].x, list[i].y);
  const cv::Mat before = two_channel.clone();

  struct Case {
    std::string name;
    cv::Mat M;
    cv::Point2f delta;
  };
  const Case cases[] = {{"shift", shift, {5, -2}}, {"identity", identity, {0, 0}}};
  for (const auto& c : cases) {
    const std::vector<cv::Point2f> from_list = _apply(c.M, list);
    const cv::Mat from_array = _apply(c.M, two_channel);
    ASSERT_EQ(from_array.rows, 4) << c.name;
    ASSERT_EQ(from_array.cols, 2) << c.name;
    ASSERT_EQ(from_array.type(), CV_32F) << c.name;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(from_list[i], list[i] + c.delta) << c.name << " point " << i;
      EXPECT_EQ(from_array.at<float>(i, 0), list[i].x + c.delta.x) << c.name;
      EXPECT_EQ(from_array.at<float>(i, 1), list[i].y + c.delta.y) << c.name;
    }
  }
  EXPECT_EQ(cv::norm(before, two_channel, cv::NORM_INF), 0.0);  // the input is left as it was
  EXPECT_THROW(_apply(cv::Mat::eye(2, 2, CV_64F), list), cv::Exception);
}

}  // namespace
}  // namespace kovtan::trackpro
