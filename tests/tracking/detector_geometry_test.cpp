// Letterboxing for the general detector, and the ranking of detector hits against a lost target's box.
#include <cmath>
#include <map>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tracking/candidate_ranking.h"
#include "tracking/general_detector.h"
#include "tracking/person_reid.h"

namespace kovtan::reacquire {
namespace {

TEST(Letterbox, ScalesAndMapsBack) {
  struct Case {
    int w, h;
    LetterboxScale scale;
  };
  const Case cases[] = {
      {1920, 1080, {91, 0, 234, 416}},
      {1080, 1920, {0, 91, 416, 234}},
      {1000, 700, {62, 0, 291, 416}},
      {720, 720, {0, 0, 416, 416}},
  };
  for (const auto& c : cases) {
    const auto [img, scale] = _letterbox(cv::Mat(c.h, c.w, CV_8UC3, cv::Scalar(255, 255, 255)));
    EXPECT_EQ(scale, c.scale) << c.w << "x" << c.h;
    ASSERT_EQ(img.size(), cv::Size(416, 416));
    if (c.w == 1000) {  // 62 black rows above, 63 below
      EXPECT_EQ(img.at<cv::Vec3b>(61, 200), cv::Vec3b(0, 0, 0));
      EXPECT_EQ(img.at<cv::Vec3b>(62, 200), cv::Vec3b(255, 255, 255));
      EXPECT_EQ(img.at<cv::Vec3b>(352, 200), cv::Vec3b(255, 255, 255));
      EXPECT_EQ(img.at<cv::Vec3b>(353, 200), cv::Vec3b(0, 0, 0));
    }
  }
  auto near = [](const std::array<double, 4>& a, const std::array<double, 4>& b) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(a[i], b[i], 1e-9) << i;
  };
  near(_unletterbox({0, 91, 416, 325}, 1080, 1920, {91, 0, 234, 416}), {0, 0, 1920, 1080});
  near(_unletterbox({104, 104, 208, 208}, 720, 720, {0, 0, 416, 416}), {180, 180, 360, 360});
  near(_unletterbox({-10, -10, 500, 500}, 720, 720, {0, 0, 416, 416}), {-10 * 720 / 416.0, -10 * 720 / 416.0, 500 * 720 / 416.0, 500 * 720 / 416.0});
  near(_unletterbox({0, 0, 416, 416}, 1080, 1920, {91, 0, 234, 416}), {0, 0, 1920, 1080});  // border: clamped
  EXPECT_THROW(_letterbox(cv::Mat(1, 1000, CV_8UC3)), std::invalid_argument);
  EXPECT_THROW(_letterbox(cv::Mat(1000, 1, CV_8UC3)), std::invalid_argument);
}

TEST(CandidateRanking, OverlapScores) {
  struct Case {
    std::array<double, 4> a, b;
    double iou;
  };
  const Case cases[] = {
      {{0, 0, 10, 10}, {10, 0, 20, 10}, 0.0},  // touching
      {{0, 0, 10, 10}, {20, 20, 30, 30}, 0.0},
      {{0, 0, 10, 10}, {0, 0, 10, 10}, 1.0},
      {{5, 5, 5, 5}, {5, 5, 5, 5}, 0.0},       // no area
      {{10, 0, 0, 10}, {0, 0, 10, 10}, 0.0},   // inverted
      {{0, 0, 10, 10}, {0, 0, 10, 5}, 0.5},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(_iou(c.a, c.b), c.iou);
}

TEST(CandidateRanking, GeometryAndConfidence) {
  const std::array<double, 4> last = {0, 0, 100, 100};
  // IoU 0.8, 0.5 and 0.0, confidence 0.9 each: 0.58, 0.43, 0.18, given in the reverse order.
  const std::vector<DetectionBox> c = {{500, 500, 600, 600, 0.9}, {0, 0, 100, 50, 0.9}, {0, 0, 100, 80, 0.9}};
  EXPECT_NEAR(_candidate_score(c[2], last, std::nullopt), 0.58, 1e-12);
  EXPECT_NEAR(_candidate_score(c[1], last, std::nullopt), 0.43, 1e-12);
  EXPECT_NEAR(_candidate_score(c[0], last, std::nullopt), 0.18, 1e-12);
  const auto ranked = rank_candidates(c, last, std::nullopt, {});
  EXPECT_EQ(ranked, (std::vector<DetectionBox>{c[2], c[1], c[0]}));
  EXPECT_EQ(*pick_best_candidate(c, last), c[2]);

  // Distance: 1.0 centred on the prediction, 0.0 a whole diagonal away or farther.
  const DetectionBox at{40, 40, 60, 60, 0.0};
  EXPECT_NEAR(_candidate_score(at, {200, 200, 300, 300}, std::array<double, 2>{50, 50}), 0.3, 1e-12);
  const double diag = std::hypot(100, 100);
  EXPECT_NEAR(_candidate_score(at, {200, 200, 300, 300}, std::array<double, 2>{50 + diag, 50}), 0.0, 1e-12);

  // Ties keep their input order; a single candidate comes back whatever its score.
  const std::vector<DetectionBox> ties = {{0, 0, 1, 1, 0.5}, {5, 5, 6, 6, 0.5}};
  EXPECT_EQ(rank_candidates(ties, last, std::nullopt, {}), ties);
  EXPECT_EQ(*pick_best_candidate(ties, last), ties[0]);
  EXPECT_EQ(*pick_best_candidate({{900, 900, 901, 901, 0.0}}, last), (DetectionBox{900, 900, 901, 901, 0.0}));
  EXPECT_FALSE(pick_best_candidate({}, last));
  EXPECT_TRUE(rank_candidates({}, last, std::nullopt, {}).empty());
}

TEST(CandidateRanking, AppearanceRowPerCandidate) {
  const cv::Mat frame(200, 200, CV_8UC3, cv::Scalar(0, 0, 255));
  const auto reference = appearance_histogram(frame, {0, 0, 50, 50});
  ASSERT_TRUE(reference);
  // A 3 × 3 hit has no histogram: it keeps the geometry-only row (0.5 + 0.2 = 0.7) and beats a hit that
  // matches in colour but not in place (0.1 + 0.4 = 0.5).
  const std::array<double, 4> last = {100, 100, 103, 103};
  const DetectionBox tiny{100, 100, 103, 103, 1.0}, far{0, 0, 20, 20, 1.0};
  RankCues cues;
  cues.frame_bgr = frame;
  cues.reference_hist = *reference;
  EXPECT_EQ(rank_candidates({far, tiny}, last, std::nullopt, cues), (std::vector<DetectionBox>{tiny, far}));
}

// An embedder whose vectors make a chosen similarity with the reference (1, 0), looked up by the box's x0.
class TableReID : public PersonReID {
 public:
  explicit TableReID(std::map<double, double> sims) : sims_(std::move(sims)) {}
  bool available() const override { return true; }
  std::optional<Embedding> embed(const cv::Mat&, const std::array<double, 4>& box) override {
    const auto it = sims_.find(box[0]);
    if (it == sims_.end()) return std::nullopt;
    const double s = it->second;
    return Embedding{static_cast<float>(s), static_cast<float>(std::sqrt(1 - s * s))};
  }

 private:
  std::map<double, double> sims_;
};

TEST(CandidateRanking, ReIdentificationRanksAndNearTies) {
  const cv::Mat frame(400, 400, CV_8UC3, cv::Scalar(30, 60, 90));
  const Embedding reference = {1.0f, 0.0f};
  const std::array<double, 4> last = {0, 0, 50, 50};
  auto run = [&](std::map<double, double> sims, const std::vector<DetectionBox>& c) {
    TableReID reid(std::move(sims));
    RankCues cues;
    cues.frame_bgr = frame;
    cues.reid = &reid;
    cues.reference_embedding = &reference;
    return rank_candidates(c, last, std::nullopt, cues);
  };
  const DetectionBox on_target{0, 0, 50, 50, 0.5}, elsewhere{100, 100, 150, 150, 0.5}, third{200, 200, 250, 250, 0.5};
  // Raw 0.90 and 0.95 rank 0.0 and 1.0: the better match wins although the other sits on the last box.
  auto r = run({{0, 0.90}, {100, 0.95}}, {on_target, elsewhere});
  EXPECT_EQ(r, (std::vector<DetectionBox>{elsewhere, on_target}));
  // The first-ranked 0.900 against a second-ranked 0.902: a near tie, the first is dropped.
  r = run({{0, 0.900}, {100, 0.902}, {200, 0.800}}, {on_target, elsewhere, third});
  EXPECT_EQ(r, (std::vector<DetectionBox>{elsewhere, third}));
  // 0.904 ahead of 0.900 is clear: everyone stays, in rank order.
  r = run({{0, 0.904}, {100, 0.900}, {200, 0.800}}, {on_target, elsewhere, third});
  EXPECT_EQ(r, (std::vector<DetectionBox>{on_target, elsewhere, third}));
  // Equal similarities rank 0.5 each, and the first-ranked is always dropped.
  r = run({{0, 0.9}, {100, 0.9}}, {on_target, elsewhere});
  EXPECT_EQ(r, (std::vector<DetectionBox>{elsewhere}));
  // One embedding alone sets no ranks and drops nothing.
  r = run({{0, 0.9}}, {on_target, elsewhere});
  EXPECT_EQ(r.size(), 2u);
}

TEST(Appearance, Histograms) {
  cv::Mat frame(60, 60, CV_8UC3, cv::Scalar(255, 0, 0));  // blue
  frame(cv::Range::all(), cv::Range(10, 30)).setTo(cv::Scalar(0, 0, 255));  // red columns 10..29
  const auto fractional = appearance_histogram(frame, {10.9, 0, 30.9, 60});
  const auto exact = appearance_histogram(frame, {10, 0, 30, 60});
  const auto wider = appearance_histogram(frame, {9, 0, 30, 60});
  ASSERT_TRUE(fractional && exact && wider);
  EXPECT_EQ(cv::norm(*fractional, *exact, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(*wider, *exact, cv::NORM_INF), 0.0);
  EXPECT_EQ(fractional->size(), cv::Size(32, 30));
  EXPECT_NEAR(*appearance_similarity(exact, exact), 1.0, 1e-9);
  const auto blue = appearance_histogram(frame, {40, 0, 60, 60});
  EXPECT_EQ(*appearance_similarity(exact, blue), 0.0);
  EXPECT_FALSE(appearance_similarity(exact, std::nullopt));
  EXPECT_FALSE(appearance_histogram(frame, {0, 0, 3, 20}));
  EXPECT_TRUE(appearance_histogram(frame, {0, 0, 4, 4}));
  EXPECT_FALSE(appearance_histogram(frame, {70, 0, 90, 20}));  // wholly right of the frame
  EXPECT_TRUE(appearance_histogram(frame, {-5, -5, 10, 10}));  // cut at 0
}

}  // namespace
}  // namespace kovtan::reacquire
