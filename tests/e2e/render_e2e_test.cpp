// Whole renders as the desktop application runs them: the real kovtan-engine, a sealed capsule, the loopback
// stand-in of the editor's service and real ffmpeg. Each timeline's output is probed: H.264 at the timeline's
// size, exactly the frames of the track's frame slots (lead, clips cut at the next start, gaps), AAC sound
// when any source has sound, and the `complete` post carrying the delivered file's SHA-256.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "common/digest.h"
#include "support/capsule_factory.h"
#include "support/engine_runner.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"
#include "support/service_standin.h"
#include "support/test_paths.h"

namespace kovtan::testing {
namespace {

namespace fs = std::filesystem;


// Sources: "tone" 2 s 320x240 30 fps with sound, "red" 1 s 320x240 silent, "wide" 1 s 640x360 25 fps silent.
struct Source {
  const char* asset;
  const char* fixture;
};
const Source kSources[] = {{"tone", "testsrc2_2s_320x240_30.mp4"},
                           {"red", "red_1s_320x240.mp4"},
                           {"wide", "testsrc2_1s_640x360_25_silent.mp4"}};

Json transition(const std::string& kind, double duration_s) { return {{"kind", kind}, {"duration_s", duration_s}}; }

struct Layout {
  std::string name;
  Json clips;
  int frames;  // lead + every slot at 30 fps, worked out by hand from the clip positions
  bool sound;
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

const std::vector<Layout>& layouts() {
  static const std::vector<Layout> all = {
      // Lead 15, then 45 | 30 + 15 gap | 45: a crossfade, a wipe after a different-sized silent clip, a gap.
      {"LeadTransitionsAndGap",
       Json::array({clip("c1", "tone", 0.0, 1.5, 0.5, {{"transition_out", transition("crossfade", 0.5)}}),
                    clip("c2", "wide", 0.0, 1.0, 2.0, {{"transition_out", transition("wipe", 0.4)}}),
                    clip("c3", "tone", 0.5, 2.0, 3.5)}),
       150, true},
      // Double speed: 2 s of source in 30 frames, then a silent clip whose slot is filled with silence.
      {"DoubleSpeedThenSilentSource",
       Json::array({clip("fast", "tone", 0.0, 2.0, 0.0, {{"speed", 2.0}}), clip("quiet", "red", 0.0, 1.0, 1.0)}),
       60, true},
      // No source has sound: no audio stream at all; a dissolve on the way in.
      {"SilentSources",
       Json::array({clip("r", "red", 0.0, 1.0, 0.0),
                    clip("w", "wide", 0.0, 0.8, 1.0, {{"transition_in", transition("dissolve", 0.3)}})}),
       54, false},
      // The later clip wins the overlap: 45 frames of the first, then all 30 of the second.
      {"OverlapCutsTheEarlierClip",
       Json::array({clip("long", "tone", 0.0, 2.0, 0.0), clip("late", "red", 0.0, 1.0, 1.5)}), 75, true},
  };
  return all;
}

class RenderE2E : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    dir_ = fs::path(kovtan::testing::binary_dir()) / "e2e-render-join" / GetParam().name;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    standin_.script(kTicket + "heartbeat", {Reply(200)});
  }
  void TearDown() override { fs::remove_all(dir_); }

  Json payload(const Json& clips) {
    Json p = base_payload("render", standin_.base_url());
    Json track = {{"id", "t1"}, {"kind", "video"}, {"index", 0}, {"clips", clips}};
    p["timeline"] = {{"_id", "tl_e2e"}, {"width", 320}, {"height", 240}, {"fps", 30}, {"tracks", Json::array({track})}};
    Json assets = Json::object();
    for (const auto& s : kSources) {
      const std::string path = media_fixture(s.fixture);
      const std::string key = std::string("uploads/") + s.asset + ".mp4";
      assets[s.asset] = {{"_id", s.asset}, {"kind", "video"}, {"content_type", "video/mp4"}, {"storage_key", key},
                         {"stored_path", std::string(s.asset) + ".mp4"},
                         {"size_bytes", static_cast<long long>(fs::file_size(path))}};
      p["urls"][key] = standin_.serve_file(std::string(s.asset) + ".mp4", path);
    }
    p["docs"] = {{"assets", assets}};
    return p;
  }

  ServiceStandin standin_;
  fs::path dir_;
};

TEST_P(RenderE2E, OutputMatchesTheFrameSlots) {
  const Layout& layout = GetParam();
  const fs::path target = dir_ / "out" / "render.mp4";
  Json request = job_request(payload(layout.clips), {{"output_path", target.string()},
                                                      {"work_root", (dir_ / "work").string()},
                                                      {"cache_dir", (dir_ / "cache").string()},
                                                      {"hardware_encode", false}});
  EngineRunOptions opts;
  opts.stdin_text = json::dumps(request) + "\n";
  opts.env["KOVTAN_ENGINE_DEV_VERIFY_KEY"] = dev_verify_key_b64();
  opts.timeout_s = 180;
  const EngineRun run = run_engine({"render"}, opts);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  ASSERT_TRUE(fs::exists(target));

  const ProbeInfo info = probe(target.string());
  EXPECT_EQ(info.vcodec, "h264");
  EXPECT_EQ(info.width, 320);
  EXPECT_EQ(info.height, 240);
  EXPECT_EQ(info.frames, layout.frames);
  EXPECT_NEAR(info.duration_s, layout.frames / 30.0, 0.05);
  EXPECT_EQ(info.has_audio, layout.sound);
  if (layout.sound) {
    EXPECT_EQ(info.acodec, "aac");
  }

  const std::string digest = digest::sha256_file_hex(target.string());
  const auto events = run.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("event", ""), "done");
  EXPECT_EQ(events.back().value("sha256", ""), digest);
  const auto completes = standin_.requests_to(kTicket + "complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0].json()["output_sha256"], digest);
  EXPECT_EQ(completes[0].json()["output_bytes"], static_cast<long long>(fs::file_size(target)));
}

INSTANTIATE_TEST_SUITE_P(Timelines, RenderE2E, ::testing::ValuesIn(layouts()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kovtan::testing
