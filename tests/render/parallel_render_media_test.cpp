// A whole render in this process with every worker pool busy at once: sources fetched side by side, base
// clips encoded on several workers, layer clips composited on several workers. Whatever order the workers
// finish in, each output frame shows the source frame its place on the timeline asks for. The ThreadSanitizer
// build runs this test to watch the pools' hand-overs.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "capsule/capsule_runtime.h"
#include "common/fsutil.h"
#include "common/services.h"
#include "render/base_pass.h"
#include "render/render_timeline.h"
#include "support/media_fixtures.h"
#include "support/numbered_frames.h"
#include "support/service_standin.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;
using timeline::Clip;
using timeline::Timeline;
using timeline::Track;

std::string grey_fixture() {
  return testing::custom_media_fixture("grey_2s_320x180_30.mp4",
                                       {"-f", "lavfi", "-i", "color=c=0x808080:size=320x180:rate=30:duration=2",
                                        "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-an"});
}

class ParallelRender : public ::testing::Test {
 protected:
  void SetUp() override {
    services::reset();
    work_ = fsutil::make_private_dir(fsutil::temp_dir(), "parallel_render_media_test");
    fsutil::set_temp_dir(work_);
    const std::map<std::string, std::string> files = {
        {"numbered", testing::numbered_frames_fixture("30", 90)},
        {"grey", grey_fixture()},
    };
    Json assets = Json::object(), urls = Json::object();
    for (const auto& [id, path] : files) {
      const std::string key = "u/" + id + ".mp4";
      assets[id] = {{"storage_key", key}, {"stored_path", id + ".mp4"}};
      urls[key] = standin_.serve_file(id + ".mp4", path);
    }
    capsule_runtime::install(Json{{"timeline", {{"_id", "tl_parallel"}, {"tracks", Json::array()}}},
                                  {"docs", {{"assets", assets}}},
                                  {"urls", urls}},
                             work_, work_ + "/media");
  }
  void TearDown() override {
    set_job_clip_workers(std::nullopt);
    services::reset();
    fsutil::set_temp_dir("");
    fsutil::remove_tree(work_);
  }
  testing::ServiceStandin standin_;
  std::string work_;
};

TEST_F(ParallelRender, EveryFrameLandsInItsPlaceWhateverOrderTheWorkersFinishIn) {
  // Three 6-frame base clips from far apart in the numbered source, then grey under two 6-frame layer clips.
  constexpr int kLength = 6;
  constexpr double kFps = 30;
  const int firsts[] = {10, 40, 70, 25, 55};
  std::vector<Clip> base, layers;
  std::vector<int> expected;
  for (int slot = 0; slot < 5; ++slot) {
    // An in point a third of a frame into its frame shows that frame, well clear of the rounding either side.
    const double in_s = (firsts[slot] + 0.3) / kFps, start_s = slot * kLength / kFps;
    Clip one{.id = "c" + std::to_string(slot), .source_asset_id = "numbered", .in_point_s = in_s,
             .out_point_s = in_s + kLength / kFps, .timeline_start_s = start_s};
    (slot < 3 ? base : layers).push_back(one);
    for (int j = 0; j < kLength; ++j) expected.push_back(firsts[slot] + j);
  }
  base.push_back(Clip{.id = "grey", .source_asset_id = "grey", .in_point_s = 0.0,
                      .out_point_s = 2 * kLength / kFps, .timeline_start_s = 3 * kLength / kFps});
  Timeline tl{.id = "tl_parallel", .fps = 30, .width = 320, .height = 180};
  tl.tracks = {Track{.id = "base", .kind = "video", .index = 0, .clips = base},
               Track{.id = "pip", .kind = "overlay", .index = 1, .clips = layers}};
  set_job_clip_workers(3);

  const std::string out = work_ + "/out.mp4";
  const RenderResult result = render_timeline(tl, out);
  ASSERT_TRUE(result.success()) << result.dumps();
  EXPECT_EQ(testing::frame_runs(testing::shown_frame_numbers(out)), testing::frame_runs(expected));
}

}  // namespace
}  // namespace kovtan::timeline_render
