#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tracking/array_base64.h"
#include "tracking/canonical_patch.h"
#include "tracking/ecc_refine.h"
#include "tracking/fingerprint_build.h"
#include "tracking/rect_quad.h"
#include "tracking/textured_scene.h"

namespace kovtan::trackpro {
namespace {

using namespace kovtan::trackpro::testing;

std::vector<std::uint8_t> field_bytes(const Json& rec, const char* key) {
  return base64_decode(rec[key].get<std::string>());
}

TEST(FingerprintBuildTest, RecordLayout) {
  const cv::Mat frame = draw_square(smooth_background(640, 360), cell_texture(200, 3), {320, 180}, 0.0, 1.0);
  const Json rec = build_fingerprint(frame, rect(220, 130, 200, 100));
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "fw", "fh", "tw", "th", "n", "kp", "desc", "hist", "template"}));
  EXPECT_EQ(rec["v"], 1);
  EXPECT_EQ(rec["fw"], 256);
  EXPECT_EQ(rec["fh"], 128);
  EXPECT_EQ(rec["tw"], 96);
  EXPECT_EQ(rec["th"], 48);
  const int n = rec["n"].get<int>();
  EXPECT_GT(n, 20);
  EXPECT_LE(n, 600);
  EXPECT_EQ(field_bytes(rec, "kp").size(), 8u * n);
  EXPECT_EQ(field_bytes(rec, "desc").size(), 32u * n);
  EXPECT_EQ(rec["hist"].get<std::string>().size(), 5120u);
  const std::vector<std::uint8_t> png = field_bytes(rec, "template");
  const cv::Mat templ = cv::imdecode(png, cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(templ.empty());
  EXPECT_EQ(templ.type(), CV_8U);
  EXPECT_EQ(templ.size(), cv::Size(96, 48));
}

TEST(FingerprintBuildTest, FlatRegionHasNoKeypoints) {
  const cv::Mat frame(360, 640, CV_8UC3, cv::Scalar(40, 120, 200));
  const Json rec = build_fingerprint(frame, rect(100, 100, 120, 80));
  EXPECT_EQ(rec["n"], 0);
  EXPECT_EQ(rec["kp"], "");
  EXPECT_EQ(rec["desc"], "");
  EXPECT_EQ(rec["hist"].get<std::string>().size(), 5120u);
  EXPECT_FALSE(rec["template"].get<std::string>().empty());
  // Every pixel falls in one hue-saturation bin: that bin is 1.0, all others 0.0.
  const std::vector<std::uint8_t> bytes = field_bytes(rec, "hist");
  const cv::Mat hist(30, 32, CV_32F, const_cast<std::uint8_t*>(bytes.data()));
  cv::Mat hsv;
  cv::cvtColor(cv::Mat(1, 1, CV_8UC3, cv::Scalar(40, 120, 200)), hsv, cv::COLOR_BGR2HSV);
  const cv::Vec3b px = hsv.at<cv::Vec3b>(0, 0);
  const int hue_bin = px[0] / 6, sat_bin = px[1] / 8;
  EXPECT_EQ(hist.at<float>(hue_bin, sat_bin), 1.0f);
  EXPECT_EQ(cv::countNonZero(hist), 1);
}

TEST(FingerprintBuildTest, KeypointPositionsAreCanonical) {
  // A block of noise on black; the strongest full-resolution keypoint sits on a whole pixel, where the
  // detection mask (a filled polygon, vertices included) still holds it when it is a corner of the quad.
  cv::Mat frame(360, 640, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::Mat block = frame(cv::Rect(300, 150, 40, 40));
  cv::RNG(3).fill(block, cv::RNG::UNIFORM, 0, 256);
  std::vector<cv::KeyPoint> kps;
  _orb(600)->detect(to_gray(frame), kps);
  const cv::KeyPoint* corner = nullptr;
  for (const auto& k : kps) {
    if (k.octave == 0 && (!corner || k.response > corner->response)) corner = &k;
  }
  ASSERT_NE(corner, nullptr);
  // A quad whose bottom-right corner is that keypoint.
  const cv::Point2f br = corner->pt;
  const Quad q{br - cv::Point2f(150, 90), br - cv::Point2f(0, 90), br, br - cv::Point2f(150, 0)};
  const Json rec = build_fingerprint(frame, q);
  const int fw = rec["fw"], fh = rec["fh"];
  const std::vector<std::uint8_t> kp = field_bytes(rec, "kp");
  const cv::Mat pts(static_cast<int>(kp.size() / 8), 2, CV_32F, const_cast<std::uint8_t*>(kp.data()));
  bool found = false;
  for (int i = 0; i < pts.rows; ++i) {
    if (std::fabs(pts.at<float>(i, 0) - (fw - 1)) < 1e-3 && std::fabs(pts.at<float>(i, 1) - (fh - 1)) < 1e-3) {
      found = true;
    }
  }
  EXPECT_TRUE(found) << "no keypoint at (" << fw - 1 << ", " << fh - 1 << ") among " << pts.rows;
}

TEST(EccRefineTest, SimilarityOfWarps) {
  struct Case {
    std::string name;
    cv::Mat A;
    double s, theta;
  };
  const Case cases[] = {
      {"turn pi/2, scale 2", (cv::Mat_<float>(2, 3) << 0, -2, 5, 2, 0, 7), 2.0, CV_PI / 2},
      {"identity", cv::Mat::eye(2, 3, CV_32F), 1.0, 0.0},
      {"double identity", cv::Mat::eye(2, 3, CV_64F), 1.0, 0.0},
      {"mirrored", (cv::Mat_<float>(2, 3) << -1, 0, 0, 0, 1, 0), std::sqrt(1e-09), 0.0},
  };
  for (const auto& c : cases) {
    const auto [s, theta] = _similarity_of(c.A);
    EXPECT_NEAR(s, c.s, 1e-9) << c.name;
    EXPECT_NEAR(theta, c.theta, 1e-9) << c.name;
  }
}

TEST(EccRefineTest, DecisionLimitsAreInclusive) {
  const Quad quad = rect(100, 50, 95, 95);  // canonical 96 x 96 maps one to one
  auto translation = [](float tx) -> cv::Mat { return (cv::Mat_<float>(2, 3) << 1, 0, tx, 0, 1, 0); };
  const double below_08 = std::nextafter(0.8, 0.0);
  struct Case {
    std::string name;
    cv::Mat warp;
    double cc;
    std::string mode;
    bool taken;
  };
  const Case cases[] = {
      {"cc equal to the minimum", translation(3.0f), 0.8, "transform", true},
      {"cc just below", translation(3.0f), below_08, "transform", false},
      {"shift at the limit", translation(12.0f), 0.9, "transform", true},  // 0.125 * 96 = 12
      {"shift beyond", translation(12.001f), 0.9, "perspective", false},
      {"mirrored warp collapses", (cv::Mat_<float>(2, 3) << -1, 0, 95, 0, 1, 0), 0.9, "position", false},
  };
  for (const auto& c : cases) {
    const auto moved = _ecc_apply(quad, 96, 96, c.warp, c.cc, c.mode, 0.8, 0.125);
    EXPECT_EQ(moved.has_value(), c.taken) << c.name;
    if (moved && c.name == "shift at the limit") {
      EXPECT_NEAR((*moved)[0].x, 112.0, 1e-3);
      EXPECT_NEAR((*moved)[2].y, 145.0, 1e-3);
    }
  }
}

// A smooth texture ECC converges on.
cv::Mat blurred_noise(int w, int h, int seed) {
  cv::Mat m(h, w, CV_8U);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(m, m, cv::Size(0, 0), 3.0);
  cv::normalize(m, m, 0, 255, cv::NORM_MINMAX);
  return m;
}

TEST(EccRefineTest, RealAlignment) {
  const cv::Mat ref = blurred_noise(96, 64, 5);
  const Quad quad = rect(40, 30, 95, 63);
  cv::Mat frame(140, 180, CV_8U, cv::Scalar(128));
  ref.copyTo(frame(cv::Rect(40, 30, 96, 64)));
  for (const std::string mode : {"position", "transform", "perspective"}) {
    const Quad same = _ecc_refine(ref, frame, quad, mode, 0.8);
    EXPECT_LT(max_corner_error(same, quad), 0.05) << mode;
  }

  // The frame shows the reference sheared: only "perspective" keeps the shear.
  const cv::Mat shear = (cv::Mat_<double>(2, 3) << 1, 0.08, -2.5, 0, 1, 0);
  cv::Mat sheared;
  cv::warpAffine(ref, sheared, shear, ref.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  cv::Mat frame2(140, 180, CV_8U, cv::Scalar(128));
  sheared.copyTo(frame2(cv::Rect(40, 30, 96, 64)));
  const Quad kept = _ecc_refine(ref, frame2, quad, "perspective", 0.8);
  const Quad want = _apply(shear, _canon_corners(96, 64));
  for (int i = 0; i < 4; ++i) EXPECT_LT(cv::norm(kept[i] - (want[i] + cv::Point2f(40, 30))), 0.6) << i;
  for (const std::string mode : {"position", "transform"}) {
    const Quad r = _ecc_refine(ref, frame2, quad, mode, 0.8);
    const cv::Point2f top = r[1] - r[0], left = r[3] - r[0];
    EXPECT_NEAR(top.dot(left) / (cv::norm(top) * cv::norm(left)), 0.0, 1e-4) << mode << ": a right angle";
    EXPECT_NEAR(cv::norm(top) / cv::norm(left), 95.0 / 63.0, 1e-3) << mode << ": the patch's proportions";
    EXPECT_GT(max_corner_error(r, quad), 0.5) << mode << ": it moved";
  }

  // A uniform reference cannot be aligned: the quad comes back as it was.
  const cv::Mat flat(64, 96, CV_8U, cv::Scalar(90));
  EXPECT_EQ(_ecc_refine(flat, frame, quad, "transform", 0.8), quad);
}

}  // namespace
}  // namespace kovtan::trackpro
