#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tracking/array_base64.h"
#include "tracking/rect_quad.h"
#include "tracking/track_job.h"

namespace kovtan::trackpro {
namespace {

// In-memory frames whose grey value is the frame index (mod 256); counts what was read.
class MemoryFrames : public FrameSource {
 public:
  explicit MemoryFrames(long long frames) : FrameSource("memory", TrackConfig{}, probe(frames)) {}
  cv::Mat color(long long i) override {
    reads.push_back(i);
    if (i < 0 || i >= total) return {};
    return cv::Mat(height, width, CV_8UC3, cv::Scalar::all(static_cast<double>(i % 256)));
  }
  std::vector<long long> reads;

 private:
  static VideoProbe probe(long long frames) {
    VideoProbe p;
    p.fps = 30.0;
    p.total_frames = frames;
    p.width = 64;
    p.height = 48;
    return p;
  }
};

Json empty_record() {
  const std::vector<std::uint8_t> hist(3840, 0);
  return Json{{"fw", 16}, {"fh", 16}, {"tw", 16}, {"th", 16}, {"kp", ""}, {"desc", ""},
              {"hist", base64_encode(hist.data(), hist.size())}, {"template", ""}};
}

// Finds the target on the frames listed, by the frame's grey value.
class FramesFingerprint : public Fingerprint {
 public:
  explicit FramesFingerprint(std::vector<int> on) : Fingerprint(empty_record()), on_(std::move(on)) {}
  FoundQuad _find_by_features(const cv::Mat& gray, const TrackConfig&) const override {
    const int v = gray.at<uchar>(0, 0);
    for (const int f : on_) {
      if (f == v) return {rect(10, 10, 20, 20), 0.9};
    }
    return {};
  }
  FoundQuad _find_by_template(const cv::Mat&, const TrackConfig&) const override { return {}; }

 private:
  std::vector<int> on_;
};

struct FakeFace : reacquire::FaceReDetector {
  bool avail = true;
  std::vector<reacquire::DetectionBox> hits;
  mutable int calls = 0;
  bool available() const override { return avail; }
  std::vector<reacquire::DetectionBox> detect(const cv::Mat&) override {
    ++calls;
    return avail ? hits : std::vector<reacquire::DetectionBox>{};
  }
};

struct FakeGeneral : reacquire::GeneralReDetector {
  bool avail = true;
  std::vector<reacquire::DetectionBox> hits;
  int calls = 0;
  std::vector<std::string> last_filter;
  bool available() const override { return avail; }
  std::vector<reacquire::DetectionBox> detect(const cv::Mat&, const std::vector<std::string>& f) override {
    ++calls;
    last_filter = f;
    return avail ? hits : std::vector<reacquire::DetectionBox>{};
  }
};

struct FakeReid : reacquire::PersonReID {
  bool available() const override { return true; }
  std::optional<reacquire::Embedding> embed(const cv::Mat&, const std::array<double, 4>&) override {
    return reacquire::Embedding{1.0f, 0.0f};
  }
};

class ReacquireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job_.fps = 30.0;
    job_.total_steps = 1000;
    job_.on_event = [this](const std::string& n, const Json& d) {
      if (n == "progress") progress_.push_back(d);
    };
  }
  void use(long long frames, std::vector<int> found_on) {
    auto src = std::make_unique<MemoryFrames>(frames);
    frames_ = src.get();
    job_.src = std::move(src);
    job_.fingerprint = std::make_unique<FramesFingerprint>(std::move(found_on));
  }
  static std::vector<long long> range(long long a, long long b) {
    std::vector<long long> v;
    for (long long i = a; i < b; ++i) v.push_back(i);
    return v;
  }
  TrackJob job_;
  MemoryFrames* frames_ = nullptr;
  std::vector<Json> progress_;
};

TEST_F(ReacquireTest, DenseWindowAndStride) {
  struct Case {
    double fps;
    long long dense, stride;
  };
  for (const auto& c : {Case{30, 45, 8}, Case{23, 34, 6}, Case{24, 36, 6}, Case{2, 3, 1}}) {
    const auto [dense, stride] = _search_strides(TrackConfig{}, c.fps);
    EXPECT_EQ(dense, c.dense) << c.fps;
    EXPECT_EQ(stride, c.stride) << c.fps;
  }
}

TEST_F(ReacquireTest, SearchesEveryFrameThenAtAStride) {
  use(200, {70});
  const auto found = job_._reacquire(range(0, 200), 10, rect(10, 10, 20, 20), 3);
  // Positions 10..55 one by one (dense 45), then 63, 71: 70 is stepped over; 71 is not a find either.
  ASSERT_FALSE(found.has_value() && found->first == 70);
  std::vector<long long> want = range(10, 56);
  for (long long k = 63; k < 200; k += 8) want.push_back(k);
  EXPECT_EQ(frames_->reads, want);

  use(200, {63});
  const auto at_stride = job_._reacquire(range(0, 200), 10, rect(10, 10, 20, 20), 3);
  ASSERT_TRUE(at_stride);
  EXPECT_EQ(at_stride->first, 63);
  // Ticks: one per dense frame (10..54), a stride of 8 per later frame (55, 63, ..., 199), skipped frames
  // included; the second search ticks 45 + 8 before its find.
  EXPECT_EQ(job_.state.done, (45 + 19 * 8) + (45 + 8));
}

TEST_F(ReacquireTest, FoundOnTheFirstLostFrame) {
  use(100, {40});
  const auto found = job_._reacquire(range(0, 100), 40, rect(0, 0, 30, 30), 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, 40);
  EXPECT_EQ(found->second, rect(10, 10, 20, 20));
  EXPECT_EQ(job_.state.done, 0);  // the frame of the find is not ticked
}

TEST_F(ReacquireTest, LastStrideTicksPastTheEnd) {
  use(100, {});
  job_.cfg.dense_search_s = 0.0;  // straight to the stride
  const auto found = job_._reacquire(range(0, 100), 98, rect(0, 0, 30, 30), 1);
  EXPECT_FALSE(found);
  EXPECT_EQ(frames_->reads, (std::vector<long long>{98}));
  EXPECT_EQ(job_.state.done, 8);
  for (const Json& p : progress_) EXPECT_EQ(p["direction"], "search");
}

TEST_F(ReacquireTest, SpentBudgetAndMissingFrames) {
  use(100, {50});
  EXPECT_FALSE(job_._reacquire(range(0, 100), 10, rect(0, 0, 30, 30), 0));
  EXPECT_TRUE(frames_->reads.empty());
  EXPECT_EQ(job_.state.done, 0);
  use(20, {50});  // the pass runs past the video's end
  EXPECT_FALSE(job_._reacquire(range(0, 100), 10, rect(0, 0, 30, 30), 2));
  EXPECT_EQ(frames_->reads.back(), 20);
}

TEST_F(ReacquireTest, DetectorFindsWhenTheAppearanceDoesNot) {
  use(100, {});
  auto face = std::make_shared<FakeFace>();
  face->hits = {{30, 20, 40, 32, 0.9}};
  reacquire::DetectorSet set;
  set.face = face;
  std::vector<const reacquire::RankCues*> cues_seen;
  set.rank_candidates = [&](const std::vector<reacquire::DetectionBox>& c, const std::array<double, 4>& last,
                            const std::optional<std::array<double, 2>>& pred, const reacquire::RankCues& cues) {
    EXPECT_EQ(last, (std::array<double, 4>{0, 0, 30, 30}));
    EXPECT_FALSE(pred);
    EXPECT_EQ(cues.reid, nullptr);
    EXPECT_FALSE(cues.reference_hist.empty());
    return c;
  };
  job_.detectors = set;
  job_.kind = "face";
  const auto found = job_._reacquire(range(0, 100), 5, rect(0, 0, 30, 30), 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, 5);
  EXPECT_EQ(found->second, rect(30, 20, 10, 12));
  // A box under 36 square pixels gives nothing on that frame.
  face->hits = {{30, 20, 30, 60, 0.9}};
  EXPECT_FALSE(_detector_quad(cv::Mat(48, 64, CV_8UC3), rect(0, 0, 30, 30), "face", *job_.detectors,
                              job_.fingerprint->hist));
}

TEST_F(ReacquireTest, PersonRankingGetsReidAndEmbedding) {
  auto general = std::make_shared<FakeGeneral>();
  general->hits = {{1, 2, 21, 42, 0.8}, {5, 5, 25, 45, 0.7}};
  reacquire::DetectorSet set;
  set.face = std::make_shared<FakeFace>();
  set.general = general;
  set.reid = std::make_shared<FakeReid>();
  set._embedding = reacquire::Embedding{0.0f, 1.0f};
  set.rank_candidates = [&](const std::vector<reacquire::DetectionBox>& c, const std::array<double, 4>&,
                            const std::optional<std::array<double, 2>>&, const reacquire::RankCues& cues) {
    EXPECT_EQ(cues.reid, set.reid.get());
    EXPECT_NE(cues.reference_embedding, nullptr);
    return std::vector<reacquire::DetectionBox>{c[1], c[0]};
  };
  const auto q = _detector_quad(cv::Mat(48, 64, CV_8UC3), rect(0, 0, 30, 30), "person", set, cv::Mat());
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, rect(5, 5, 20, 40));
  EXPECT_EQ(general->last_filter, std::vector<std::string>{"person"});
}

TEST(SeedKindTest, FaceFirstThenPerson) {
  const cv::Mat frame(100, 100, CV_8UC3);
  const Quad seed = rect(0, 0, 10, 10);  // box area 100
  // IoU exactly 0.3: a 10 x 3 overlap... a box (0, 0, 10, 3) against (0, 0, 10, 10) is 30 / 100.
  const reacquire::DetectionBox exact{0, 0, 10, 3, 0.5};
  const reacquire::DetectionBox below{0, 0, 10, 2.9, 0.5};
  struct Case {
    std::string name;
    bool face_avail;
    std::vector<reacquire::DetectionBox> faces;
    bool general_avail;
    std::vector<reacquire::DetectionBox> people;
    std::optional<std::string> want;
    int general_calls;
  };
  const Case cases[] = {
      {"face at IoU 0.3", true, {below, exact}, true, {exact}, "face", 0},
      {"face below, person at 0.3", true, {below}, true, {exact}, "person", 1},
      {"unavailable face", false, {exact}, true, {exact}, "person", 1},
      {"nothing overlaps", true, {below}, true, {below}, std::nullopt, 1},
      {"unavailable general", true, {}, false, {exact}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto face = std::make_shared<FakeFace>();
    face->avail = c.face_avail;
    face->hits = c.faces;
    auto general = std::make_shared<FakeGeneral>();
    general->avail = c.general_avail;
    general->hits = c.people;
    reacquire::DetectorSet set;
    set.face = face;
    set.general = general;
    EXPECT_EQ(_seed_kind(frame, seed, &set), c.want) << c.name;
    EXPECT_EQ(general->calls, c.general_calls) << c.name;
    if (!c.face_avail) {
      EXPECT_EQ(face->calls, 0) << c.name;
    }
  }
  EXPECT_EQ(_seed_kind(frame, seed, nullptr), std::nullopt);
}

TEST(IouTest, Overlaps) {
  struct Case {
    std::array<double, 4> a, b;
    double want;
  };
  const Case cases[] = {
      {{0, 0, 10, 10}, {0, 0, 10, 10}, 1.0},
      {{0, 0, 10, 10}, {5, 0, 15, 10}, 50.0 / 150.0},
      {{0, 0, 10, 10}, {20, 20, 30, 30}, 0.0},
      {{10, 10, 0, 0}, {0, 0, 10, 10}, 0.0},  // an inverted box has no area
      {{0, 0, 0, 0}, {0, 0, 0, 0}, 0.0},      // empty union
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(reacquire::_iou(c.a, c.b), c.want);
}

}  // namespace
}  // namespace kovtan::trackpro
