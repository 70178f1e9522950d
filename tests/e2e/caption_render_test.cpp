// A caption timeline as auto-captioning makes it, in a real render: three hundred one-frame captions back to
// back over a grey base, rendered by an engine whose open files are limited to 256 (soft and hard), and
// again without the limit: both renders succeed with the same frames, each caption alone on its own frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capsule_factory.h"
#include "support/engine_runner.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"
#include "support/test_paths.h"
#include "support/video_frames.h"

namespace kovtan::testing {
namespace {

constexpr int kW = 160;
constexpr int kH = 90;
constexpr int kCaptions = 300;

std::string grey_2s() {
  return custom_media_fixture("grey_2s_160x90_30.mp4", {"-f", "lavfi", "-i", "color=c=0x808080:s=160x90:r=30:d=2",
                                                        "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

// Five 2 s clips of grey, then caption i on frame i, on the left for even i and on the right for odd i.
Json caption_timeline() {
  Json base = Json::array();
  for (int i = 0; i < 5; ++i) base.push_back(clip("g" + std::to_string(i), "grey", 0.0, 2.0, 2.0 * i));
  Json captions = Json::array();
  for (int i = 0; i < kCaptions; ++i) {
    captions.push_back({{"id", "cap" + std::to_string(i)}, {"source_kind", "text"}, {"in_point_s", 0.0},
                        {"out_point_s", 1.0 / 30}, {"timeline_start_s", i / 30.0},
                        {"generator", {{"content", "W" + std::to_string(i % 10)}, {"font_size_px", 20}}},
                        {"keyframes", Json::array({{{"t", 0}, {"x", i % 2 ? 0.5 : -0.5}}})}});
  }
  Json tracks = Json::array({{{"id", "base"}, {"kind", "video"}, {"index", 0}, {"clips", base}},
                             {{"id", "captions"}, {"kind", "overlay"}, {"index", 1}, {"clips", captions}}});
  return {{"_id", "tl_captions"}, {"width", kW}, {"height", kH}, {"fps", 30}, {"tracks", tracks}};
}

// White ink in the half [x0, x0 + kW / 2) of an RGB frame.
int ink(const std::vector<unsigned char>& frame, int x0) {
  int n = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = x0; x < x0 + kW / 2; ++x) {
      const unsigned char* p = &frame[(static_cast<std::size_t>(y) * kW + x) * 3];
      n += p[0] > 220 && p[1] > 220 && p[2] > 220;
    }
  }
  return n;
}

class CaptionRender : public RenderJobHarness {};

TEST_F(CaptionRender, HundredsOfCaptionsRenderUnderALowOpenFileLimit) {
  std::vector<std::vector<std::vector<unsigned char>>> renders;
  for (const bool limited : {true, false}) {
    SCOPED_TRACE(limited ? "at most 256 open files" : "no limit");
    const Json payload = payload_with_sources(caption_timeline(), {{"grey", grey_2s()}});
    EngineRunOptions opts;
    opts.stdin_text = json::dumps(request(payload)) + "\n";
    opts.env["KOVTAN_ENGINE_DEV_VERIFY_KEY"] = dev_verify_key_b64();
    opts.timeout_s = 300;
    if (limited) opts.wrapper = {"prlimit", "--nofile=256:256"};
    const EngineRun run = run_engine({"render"}, opts);
    ASSERT_EQ(run.exit_code, 0) << run.err.substr(0, 3000) << run.out;
    renders.push_back(video_frames_rgb(output_.string(), kW, kH));
    ASSERT_EQ(renders.back().size(), static_cast<std::size_t>(kCaptions));
  }
  for (int k = 0; k < kCaptions; ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    EXPECT_EQ(renders[0][k], renders[1][k]);
    const int left = ink(renders[0][k], 0), right = ink(renders[0][k], kW / 2);
    EXPECT_GT(k % 2 ? right : left, 10);
    EXPECT_EQ(k % 2 ? left : right, 0);
  }
}

}  // namespace
}  // namespace kovtan::testing
