#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"
#include "tracking/drawn_video.h"
#include "tracking/textured_scene.h"
#include "tracking/track_job.h"

namespace kovtan::trackpro {
namespace {

using namespace kovtan::trackpro::testing;

constexpr int kFrames = 120;
constexpr int kSide = 100;

// The moving square: upright at scale 1 on frame 60, turning through 60 degrees, scaling 0.8..1.25 and
// travelling right and down.
struct Pose {
  cv::Point2d centre;
  double deg;
  double scale;
};
Pose moving_pose(int i) {
  const double u = (i - 60) / 60.0;
  return {{320 + 120 * u, 180 + 30 * u}, 30.0 * u, std::pow(1.25, u)};
}

const cv::Mat& background() {
  static const cv::Mat bg = smooth_background(640, 360);
  return bg;
}
const cv::Mat& texture() {
  static const cv::Mat t = cell_texture(kSide, 21);
  return t;
}

Quad truth_of(const Pose& p) { return placed_quad(kSide, placement(kSide, p.centre, p.deg, p.scale)); }

std::string moving_square_video() {
  return drawn_video("track_moving_square", kFrames, "25", [](int i) {
    const Pose p = moving_pose(i);
    return draw_square(background(), texture(), p.centre, p.deg, p.scale);
  });
}

Json box_of(const Quad& q, int W, int H) {
  return Json::array({q[0].x / W, q[0].y / H, q[2].x / W, q[2].y / H});
}

using Events = std::vector<std::pair<std::string, Json>>;

TEST(TrackJobMediaTest, FollowsTheMovingSquareBothWays) {
  const std::string video = moving_square_video();
  for (const std::string mode : {"transform", "perspective"}) {
    Json spec = {{"seed_box_norm", box_of(truth_of(moving_pose(60)), 640, 360)}, {"seed_frame_idx", 60},
                 {"mode", mode}, {"reacquire", false}};
    Events events;
    const Json result =
        run_track_job(video, spec, [&](const std::string& n, const Json& d) { events.emplace_back(n, d); });
    ASSERT_EQ(result["samples_by_segment"].size(), 1u) << mode;
    const Json& seg = result["samples_by_segment"][0];
    ASSERT_EQ(seg.size(), static_cast<std::size_t>(kFrames)) << mode;
    int seeds = 0;
    double worst_c = 0, worst_r = 0, worst_s = 0, worst_q = 0;
    for (int i = 0; i < kFrames; ++i) {
      const Json& p = seg[i];
      EXPECT_EQ(p["i"].get<int>(), i);
      if (p["i"] == 60) ++seeds;
      const Pose pose = moving_pose(i);
      const Quad truth = truth_of(pose);
      const cv::Point2f c = quad_centre(truth);
      worst_c = std::max(worst_c, std::hypot(p["x"].get<double>() * 640 - c.x, p["y"].get<double>() * 360 - c.y));
      worst_r = std::max(worst_r, std::fabs(p["r"].get<double>() - pose.deg));
      worst_s = std::max(worst_s, std::fabs(p["s"].get<double>() / pose.scale - 1.0));
      if (mode == "perspective") {
        for (int k = 0; k < 4; ++k) {
          worst_q = std::max(worst_q, std::hypot(p["q"][2 * k].get<double>() * 640 - truth[k].x,
                                                 p["q"][2 * k + 1].get<double>() * 360 - truth[k].y));
        }
      }
    }
    EXPECT_EQ(seeds, 1) << mode;
    EXPECT_LT(worst_c, 2.0) << mode;
    EXPECT_LT(worst_r, 2.0) << mode;
    EXPECT_LT(worst_s, 0.03) << mode;
    EXPECT_LT(worst_q, 3.0) << mode;
    EXPECT_EQ(result["lost_at_frame"], nullptr);
    EXPECT_EQ(result["span"], Json::array({0, kFrames}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().first, "track_start");
    EXPECT_EQ(events.back().first, "done");
  }
}

// The moving square stored with pixels 4:3 wide: 480 x 360 stored, 640 x 360 shown, as a viewer sees it.
std::string moving_square_wide_pixels() {
  return kovtan::testing::custom_media_fixture(
      "track_moving_square_sar43.mp4", {"-i", moving_square_video(), "-vf", "scale=480:360,setsar=4/3", "-c:v",
                                        "libx264", "-crf", "16", "-threads", "1"});
}

// Tracked in the picture shown: the same track as the square-pixel twin's, in the shown size.
TEST(TrackJobMediaTest, PixelsThatAreNotSquareAreTrackedAsShown) {
  Json spec = {{"seed_box_norm", box_of(truth_of(moving_pose(60)), 640, 360)}, {"seed_frame_idx", 60},
               {"reacquire", false}, {"range_start_frame", 30}, {"range_end_frame", 90}};
  const Json square = run_track_job(moving_square_video(), spec);
  const Json wide = run_track_job(moving_square_wide_pixels(), spec);
  EXPECT_EQ(wide["width"], 640);
  EXPECT_EQ(wide["height"], 360);
  ASSERT_EQ(wide["samples_by_segment"].size(), 1u);
  ASSERT_EQ(square["samples_by_segment"].size(), 1u);
  const Json& a = square["samples_by_segment"][0];
  const Json& b = wide["samples_by_segment"][0];
  ASSERT_EQ(b.size(), a.size());
  double worst_px = 0, worst_deg = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(b[k]["i"], a[k]["i"]);
    worst_px = std::max(worst_px, std::hypot((b[k]["x"].get<double>() - a[k]["x"].get<double>()) * 640,
                                             (b[k]["y"].get<double>() - a[k]["y"].get<double>()) * 360));
    worst_deg = std::max(worst_deg, std::fabs(b[k]["r"].get<double>() - a[k]["r"].get<double>()));
  }
  EXPECT_LT(worst_px, 1.0);
  EXPECT_LT(worst_deg, 1.0);
}

// Upright square moving right 2 px a frame from (160, 180); hidden under a flat grey patch on 45..64.
cv::Point2d sliding_centre(int i) { return {160.0 + 2.0 * i, 180.0}; }
std::string hidden_square_video() {
  return drawn_video("track_hidden_square", kFrames, "25", [](int i) {
    cv::Mat f = draw_square(background(), texture(), sliding_centre(i), 0.0, 1.0);
    if (i >= 45 && i <= 64) f(cv::Rect(60, 80, 520, 200)).setTo(cv::Scalar(128, 128, 128));
    return f;
  });
}

Json sliding_spec() {
  return Json{{"seed_box_norm", box_of(truth_of({sliding_centre(0), 0.0, 1.0}), 640, 360)}, {"seed_frame_idx", 0}};
}

TEST(TrackJobMediaTest, LostUnderAPatchAndFoundAgain) {
  const std::string video = hidden_square_video();
  Events events;
  const Json result =
      run_track_job(video, sliding_spec(), [&](const std::string& n, const Json& d) { events.emplace_back(n, d); });
  EXPECT_EQ(result["lost_at_frame"], 45);
  ASSERT_EQ(result["reacquired_at_frames"].size(), 1u);
  const int back = result["reacquired_at_frames"][0];
  EXPECT_GE(back, 65);
  EXPECT_LE(back, 67);
  ASSERT_EQ(result["samples_by_segment"].size(), 2u);
  const Json& first = result["samples_by_segment"][0];
  const Json& second = result["samples_by_segment"][1];
  EXPECT_EQ(first.front()["i"], 0);
  EXPECT_EQ(first.back()["i"], 44);
  EXPECT_EQ(second.front()["i"], back);
  EXPECT_EQ(second.front()["c"], 0.6);
  EXPECT_EQ(second.back()["i"], kFrames - 1);
  for (const Json& p : second) {
    EXPECT_NEAR(p["x"].get<double>() * 640, sliding_centre(p["i"]).x, 2.0) << p["i"];
  }
  EXPECT_EQ(result["span"], Json::array({0, kFrames}));
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"samples_by_segment", "lost_at_frame", "reacquired_at_frames", "fps",
                                            "total_frames", "width", "height", "span", "fingerprint",
                                            "seed_frame_idx", "target_kind", "mode"}));
  std::vector<std::string> sample_keys;
  for (auto it = first[1].begin(); it != first[1].end(); ++it) sample_keys.push_back(it.key());
  EXPECT_EQ(sample_keys, (std::vector<std::string>{"i", "t", "x", "y", "s", "r", "c"}));

  // Events in order: start, progress and points, the loss, search progress, the find, ..., done last.
  std::vector<std::string> names;
  for (const auto& [n, d] : events) names.push_back(n);
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names.front(), "track_start");
  EXPECT_EQ(events.front().second.dump(), R"({"total_frames":120,"seed_frame_idx":0,"fps":25.0})");
  EXPECT_EQ(names.back(), "done");
  const auto lost = std::find(names.begin(), names.end(), "lost");
  const auto found = std::find(names.begin(), names.end(), "reacquired");
  ASSERT_NE(lost, names.end());
  ASSERT_NE(found, names.end());
  EXPECT_LT(lost, found);
  EXPECT_EQ(events[lost - names.begin()].second, Json({{"frame_idx", 45}}));
  EXPECT_EQ(events[found - names.begin()].second, Json({{"frame_idx", back}}));
  bool searched = false;
  for (auto it = lost; it != found; ++it) {
    if (*it == "progress" && events[it - names.begin()].second["direction"] == "search") searched = true;
  }
  EXPECT_TRUE(searched);

  Json off = sliding_spec();
  off["reacquire"] = false;
  const Json once = run_track_job(video, off);
  ASSERT_EQ(once["samples_by_segment"].size(), 1u);
  EXPECT_EQ(once["samples_by_segment"][0].back()["i"], 44);
  EXPECT_EQ(once["reacquired_at_frames"], Json::array());
  EXPECT_EQ(once["target_kind"], nullptr);
}

TEST(TrackJobMediaTest, CancelledJobEndsWithoutDone) {
  const std::string video = hidden_square_video();
  std::vector<std::string> names;
  int polls = 0;
  try {
    run_track_job(
        video, sliding_spec(), [&](const std::string& n, const Json&) { names.push_back(n); }, TrackConfig{}, nullptr,
        [&] { return ++polls > 10; });
    ADD_FAILURE() << "expected cancellation";
  } catch (const TrackError& e) {
    EXPECT_STREQ(e.what(), "Tracking was cancelled");
  }
  EXPECT_EQ(polls, 11);
  EXPECT_EQ(std::count(names.begin(), names.end(), "done"), 0);
}

TEST(TrackJobMediaTest, StoredFingerprintComesBackUnchanged) {
  const std::string video = hidden_square_video();
  Json spec = sliding_spec();
  spec["range_end_frame"] = 10;
  const Json first = run_track_job(video, spec);
  spec["fingerprint"] = first["fingerprint"];
  spec["fingerprint"]["extra"] = "kept";  // unknown keys too: the record is handed back as it came
  const Json second = run_track_job(video, spec);
  EXPECT_EQ(second["fingerprint"], spec["fingerprint"]);
  EXPECT_EQ(second["samples_by_segment"], first["samples_by_segment"]);
  spec["fingerprint"]["fw"] = 2000;
  try {
    run_track_job(video, spec);
    ADD_FAILURE();
  } catch (const TrackError& e) {
    EXPECT_STREQ(e.what(), "This track's saved appearance can't be read");
  }
}

// A time inside a frame marks the frame on screen then: 0.4 and 0.6 of frame 60 are both frame 60, whose
// square the box was drawn on, and the range starts there too.
TEST(TrackJobMediaTest, TimesInsideAFrameMarkTheFrameOnScreen) {
  for (const double into : {0.4, 0.6}) {
    SCOPED_TRACE(into);
    const double t = (60 + into) / 25.0;
    const Json spec = {{"seed_box_norm", box_of(truth_of(moving_pose(60)), 640, 360)}, {"seed_time_s", t},
                       {"range_start_s", t}, {"range_end_frame", 70}, {"reacquire", false}};
    const Json r = run_track_job(moving_square_video(), spec);
    EXPECT_EQ(r["seed_frame_idx"], 60);
    EXPECT_EQ(r["span"], Json::array({60, 70}));
    ASSERT_EQ(r["samples_by_segment"].size(), 1u);
    const Json& seg = r["samples_by_segment"][0];
    ASSERT_EQ(seg.size(), 10u);
    for (const Json& p : seg) {
      const cv::Point2f c = quad_centre(truth_of(moving_pose(p["i"].get<int>())));
      EXPECT_LT(std::hypot(p["x"].get<double>() * 640 - c.x, p["y"].get<double>() * 360 - c.y), 1.0) << p;
    }
  }
}

// A variable frame rate: frames start at 0, 35, 95 and 160 ms of every 200 ms, each showing a 64 px patch of
// cells 5 px further right than the last (from x 20, y 88) on grey, 320 x 240, 40 frames.
double vfr_start_s(int n) {
  constexpr double kOffsets[] = {0.0, 0.035, 0.095, 0.16};
  return (n / 4) * 0.2 + kOffsets[n % 4];
}
std::string variable_rate_patch_video() {
  static const cv::Mat tex = cell_texture(64, 9);
  return drawn_video(
      "track_vfr_patch", 40, "1000",
      [](int n) {
        cv::Mat f(240, 320, CV_8UC3, cv::Scalar(120, 120, 120));
        tex.copyTo(f(cv::Rect(20 + 5 * n, 88, 64, 64)));
        return f;
      },
      {"-vf",
       "setpts='(floor(N/4)*0.2+if(eq(mod(N,4),0),0,if(eq(mod(N,4),1),0.035,if(eq(mod(N,4),2),0.095,0.16))))/TB'",
       "-fps_mode", "passthrough"});
}

// Each sample of a variable-rate video holds the position of the frame on screen at its time, also across
// chunks that start with a seek.
TEST(TrackJobMediaTest, VariableRateSamplesShowTheFrameOnScreenAtTheirTime) {
  TrackConfig cfg;
  cfg.chunk_frames = 8;
  const Json spec = {{"seed_box_norm", {20.0 / 320, 88.0 / 240, 84.0 / 320, 152.0 / 240}}, {"reacquire", false}};
  const Json r = run_track_job(variable_rate_patch_video(), spec, {}, cfg);
  ASSERT_EQ(r["samples_by_segment"].size(), 1u);
  const Json& seg = r["samples_by_segment"][0];
  ASSERT_GE(seg.size(), 30u);
  for (const Json& p : seg) {
    const double t_s = p["t"].get<double>() / 1000.0;
    int on_screen = 0;
    while (on_screen + 1 < 40 && vfr_start_s(on_screen + 1) <= t_s + 1e-6) ++on_screen;
    EXPECT_NEAR(p["x"].get<double>() * 320, 20 + 5 * on_screen + 32, 0.5)
        << "at " << p["t"] << " ms frame " << on_screen << " is on screen";
  }
}

TEST(TrackJobMediaTest, SpecEdgeCases) {
  const std::string video = moving_square_video();
  const Json box = box_of(truth_of(moving_pose(60)), 640, 360);
  struct Case {
    std::string name;
    Json spec;
    std::string error;        // expected TrackError, or "" for a result
    Json span = nullptr;      // expected span of a result
    std::size_t segments = 0;
    bool starts_children = true;
    bool may_lose = false;  // a 6 x 6 region is too small to be sure of
  };
  const double six_x = 6.0 / 640.0, six_y = 6.0 / 360.0;
  const Case cases[] = {
      {"mode in capitals", {{"seed_box_norm", box}, {"mode", "Transform"}},
       "mode must be one of position, transform, perspective", nullptr, 0, false},
      {"box without width", {{"seed_box_norm", {0.2, 0.2, 0.2, 0.5}}},
       "The region to track must be a box inside the frame", nullptr, 0, false},
      {"no box", {{"seed_frame_idx", 3}}, "The region to track must be a box inside the frame", nullptr, 0, false},
      {"marked frame at the range's end", {{"seed_box_norm", box}, {"seed_frame_idx", 50}, {"range_end_frame", 50}},
       "The frame you marked is outside the range to track"},
      {"marked frame past the video", {{"seed_box_norm", box}, {"seed_frame_idx", 500}},
       "The frame you marked is outside the range to track"},
      {"35.9 square pixels", {{"seed_box_norm", {0.5, 0.5, 0.5 + six_x * 35.9 / 36.0, 0.5 + six_y}}},
       "That region is too small to track \u2014 mark a larger one"},
      {"start below 0, end past the video",
       {{"seed_box_norm", box}, {"seed_frame_idx", 60}, {"range_start_frame", -5}, {"range_end_frame", 500},
        {"direction", "sideways"}},
       "", Json::array({0, kFrames}), 0},
      {"forward from the range's last frame",
       {{"seed_box_norm", box}, {"seed_frame_idx", 64}, {"range_end_frame", 65}, {"direction", "forward"}}, "",
       Json::array({64, 65}), 0},
      {"both from the range's start",
       {{"seed_box_norm", box}, {"seed_frame_idx", 60}, {"range_start_frame", 60}, {"range_end_frame", 66}}, "",
       Json::array({60, 66}), 1},
      {"backward", {{"seed_box_norm", box}, {"seed_frame_idx", 60}, {"range_start_frame", 55}, {"direction", "backward"}},
       "", Json::array({55, 61}), 1},
      {"36 square pixels",
       {{"seed_box_norm", {0.5, 0.5, 0.5 + six_x, 0.5 + six_y}}, {"seed_frame_idx", 60}, {"range_end_frame", 61}}, "",
       Json::array({0, 61}), 1, true, true},
  };
  for (const auto& c : cases) {
    kovtan::testing::LaunchRecorder recorder;
    std::vector<std::string> names;
    try {
      const Json r = run_track_job(video, c.spec, [&](const std::string& n, const Json&) { names.push_back(n); });
      EXPECT_EQ(c.error, "") << c.name;
      EXPECT_EQ(r["span"], c.span) << c.name;
      EXPECT_EQ(r["samples_by_segment"].size(), c.segments) << c.name;
      if (!c.may_lose) {
        EXPECT_EQ(r["lost_at_frame"], nullptr) << c.name;
      }
      ASSERT_GE(names.size(), 2u) << c.name;
      EXPECT_EQ(names.front(), "track_start") << c.name;
      EXPECT_EQ(names.back(), "done") << c.name;
    } catch (const TrackError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
    EXPECT_EQ(recorder.count() > 0, c.starts_children) << c.name;
  }
}

// Detectors that answer every frame with the same box and count their calls.
struct BoxFace : reacquire::FaceReDetector {
  std::vector<reacquire::DetectionBox> hits;
  int calls = 0;
  bool available() const override { return true; }
  std::vector<reacquire::DetectionBox> detect(const cv::Mat&) override {
    ++calls;
    return hits;
  }
};
struct BoxGeneral : reacquire::GeneralReDetector {
  std::vector<reacquire::DetectionBox> hits;
  int calls = 0;
  bool available() const override { return true; }
  std::vector<reacquire::DetectionBox> detect(const cv::Mat&, const std::vector<std::string>&) override {
    ++calls;
    return hits;
  }
};
struct RecordingReid : reacquire::PersonReID {
  bool avail = true;
  std::vector<std::array<double, 4>> boxes;
  bool available() const override { return avail; }
  std::optional<reacquire::Embedding> embed(const cv::Mat&, const std::array<double, 4>& box) override {
    boxes.push_back(box);
    return reacquire::Embedding{0.6f, 0.8f};
  }
};

TEST(TrackJobMediaTest, TargetKindFromTheDetectors) {
  const std::string video = hidden_square_video();
  Json spec = sliding_spec();
  spec["range_end_frame"] = 8;
  const Quad seed = truth_of({sliding_centre(0), 0.0, 1.0});
  const auto box = _bounding_box(seed);
  const reacquire::DetectionBox on_seed{box[0], box[1], box[2], box[3], 0.9};

  auto face = std::make_shared<BoxFace>();
  auto general = std::make_shared<BoxGeneral>();
  auto reid = std::make_shared<RecordingReid>();
  reacquire::DetectorSet set;
  set.face = face;
  set.general = general;
  set.reid = reid;
  set.rank_candidates = [](const std::vector<reacquire::DetectionBox>& c, const std::array<double, 4>&,
                           const std::optional<std::array<double, 2>>&, const reacquire::RankCues&) { return c; };

  // A person seed: the general detector decides, and the seed box is embedded once.
  general->hits = {on_seed};
  Json r = run_track_job(video, spec, {}, TrackConfig{}, &set);
  EXPECT_EQ(r["target_kind"], "person");
  EXPECT_EQ(face->calls, 1);
  ASSERT_EQ(reid->boxes.size(), 1u);
  EXPECT_EQ(reid->boxes[0], box);
  EXPECT_FALSE(set._embedding);  // the caller's set is left as it was

  // A face seed: the general detector is not asked, nothing is embedded.
  face->hits = {on_seed};
  general->calls = 0;
  r = run_track_job(video, spec, {}, TrackConfig{}, &set);
  EXPECT_EQ(r["target_kind"], "face");
  EXPECT_EQ(general->calls, 0);
  EXPECT_EQ(reid->boxes.size(), 1u);

  // Re-acquisition off: no detector is consulted.
  face->calls = 0;
  spec["reacquire"] = false;
  r = run_track_job(video, spec, {}, TrackConfig{}, &set);
  EXPECT_EQ(r["target_kind"], nullptr);
  EXPECT_EQ(face->calls, 0);
  EXPECT_EQ(general->calls, 0);

  // A person seed whose embedder is unavailable: nothing embedded.
  spec.erase("reacquire");
  face->hits.clear();
  reid->avail = false;
  r = run_track_job(video, spec, {}, TrackConfig{}, &set);
  EXPECT_EQ(r["target_kind"], "person");
  EXPECT_EQ(reid->boxes.size(), 1u);
}

TEST(TrackJobMediaTest, ReferenceAreaAndRotationOfTheSeedSample) {
  const std::string video = moving_square_video();
  const Quad seed = truth_of(moving_pose(60));
  Json spec = {{"seed_box_norm", box_of(seed, 640, 360)}, {"seed_frame_idx", 60}, {"range_start_frame", 60},
               {"range_end_frame", 62}, {"ref_area_norm", 0.25 * _area(seed) / (640.0 * 360.0)},
               {"base_rotation_deg", 15.0}};
  const Json r = run_track_job(video, spec);
  const Json& first = r["samples_by_segment"][0][0];
  EXPECT_EQ(first["i"], 60);
  EXPECT_NEAR(first["s"].get<double>(), 2.0, 1e-5);
  EXPECT_EQ(first["r"], 15.0);
  EXPECT_EQ(first["c"], 1.0);
  EXPECT_NEAR(first["t"].get<double>(), 2400.0, 1e-9);
  spec["ref_area_norm"] = -0.5;  // negative counts as absent
  EXPECT_EQ(run_track_job(video, spec)["samples_by_segment"][0][0]["s"], 1.0);
}

}  // namespace
}  // namespace kovtan::trackpro
