// The track-and-fit runner on a drawn clip: a textured 64 × 64 patch moving 2 px a frame to the right over a
// plain 320 × 240 background for 3 s at 30 fps.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_tools.h"
#include "support/tiny_models.h"
#include "tracking/sliding_patch.h"
#include "tracking/track_and_fit.h"

namespace kovtan::trackjob {
namespace {

using Events = std::vector<std::pair<std::string, Json>>;

using trackpro::testing::sliding_patch_video;

Json seed_spec() {
  return Json{{"seed_box_norm", Json::array({40 / 320.0, 100 / 240.0, 104 / 320.0, 164 / 240.0})},
              {"seed_frame_idx", 0},
              {"mode", "transform"}};
}

TEST(TrackAndFit, FitsTheTrackedSamples) {
  Events events;
  const Json result =
      run_and_fit(sliding_patch_video(), seed_spec(), [&](const std::string& n, const Json& d) { events.emplace_back(n, d); });
  EXPECT_FALSE(result.contains("samples_by_segment"));
  ASSERT_EQ(result.back(), result["segments"]);  // the last key
  ASSERT_EQ(result["segments"].size(), 1u);
  const Json& seg = result["segments"][0];
  EXPECT_EQ(seg["from_frame"], 0);
  EXPECT_EQ(seg["to_frame"], 89);
  EXPECT_EQ(seg["source"], "seed");
  const Json& first = seg["knots"].front();
  const Json& last = seg["knots"].back();
  EXPECT_NEAR(first["x"].get<double>(), 0.225, 0.005);
  EXPECT_NEAR(first["y"].get<double>(), 0.55, 0.005);
  EXPECT_NEAR(last["x"].get<double>(), 0.78125, 0.005);
  EXPECT_NEAR(last["y"].get<double>(), 0.55, 0.005);
  // The tracker's reports pass through (its "done" does not), and every segment report comes after them.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "segment_done");
  EXPECT_EQ(events.back().second, Json({{"segment", seg}}));
  std::size_t first_segment = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_NE(events[i].first, "done");
    if (events[i].first == "segment_done" && first_segment == events.size()) first_segment = i;
    if (i > first_segment) { EXPECT_EQ(events[i].first, "segment_done"); }
  }
  EXPECT_EQ(events.front().first, "track_start");
}

TEST(TrackAndFit, SourceWordAndSilence) {
  struct Case {
    Json retrack;
    const char* source;
  };
  for (const Case& c : {Case{true, "retrack"}, Case{false, "seed"}, Case{0, "seed"}, Case{nullptr, "seed"}}) {
    Json spec = seed_spec();
    if (!c.retrack.is_null()) spec["retrack"] = c.retrack;
    const Json r = run_and_fit(sliding_patch_video(), spec);  // no on_event: nothing to report to
    EXPECT_EQ(r["segments"][0]["source"], c.source) << c.retrack;
  }
}

TEST(TrackAndFit, DetectorSetFromTheModelsFolder) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kovtan-detector-set-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  kovtan::testing::ScopedEnv models("KOVTAN_MODELS_DIR", dir.string());
  auto empty = load_detectors();
  ASSERT_TRUE(empty.face);
  EXPECT_FALSE(empty.face->available());
  EXPECT_FALSE(empty.general);
  EXPECT_FALSE(empty.reid);
  EXPECT_TRUE(empty.rank_candidates);

  std::ifstream in(kovtan::testing::tiny_model("detector_grid"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  fs::copy_file(kovtan::testing::tiny_model("face_grid_dynamic"), dir / "face_detection_yunet_2023mar.onnx");
  fs::copy_file(kovtan::testing::tiny_model("reid_pool"), dir / "person_reid_youtu.onnx");
  auto full = load_detectors(bytes);
  EXPECT_TRUE(full.face->available());
  ASSERT_TRUE(full.general);
  EXPECT_TRUE(full.general->available());
  EXPECT_TRUE(full.reid);

  std::ofstream(dir / "person_reid_youtu.onnx", std::ios::trunc) << "not a network";
  EXPECT_ANY_THROW(load_detectors(bytes));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kovtan::trackjob
