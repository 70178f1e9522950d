// An image layer kept as one frame at about its own size: composited by either compositor, it shows what the
// clip held for its whole length at the render size showed, and its file is small.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/fsutil.h"
#include "common/process.h"
#include "compositing/frame_compositor.h"
#include "compositing/native_compositor.h"
#include "render/clip_encode.h"
#include "render/shared_stills.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;

// A 45x30 red picture whose 4-pixel border is half transparent: fitted into 160x90 it is 135x90, margins of
// 12 and 13 pixels.
std::string logo() {
  return testing::custom_media_fixture(
      "logo_45x30_alpha_border.png",
      {"-f", "lavfi", "-i", "color=c=0xC02818:s=45x30,format=rgba", "-vf",
       "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(min(min(X,Y),min(W-1-X,H-1-Y)),4),128,255)'", "-frames:v", "1"});
}

std::string grey_1s_160x90() {
  return testing::custom_media_fixture(
      "grey_1s_160x90_30.mp4", {"-f", "lavfi", "-i", "color=c=0x808080:s=160x90:r=30:d=1", "-c:v", "libx264",
                                 "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

std::vector<cv::Mat> decode(const std::string& path) {
  const auto r = process::run({"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}, 120.0);
  EXPECT_EQ(r.returncode, 0) << r.err;
  std::vector<cv::Mat> frames;
  const std::size_t size = 160 * 90 * 3;
  for (std::size_t off = 0; off + size <= r.out.size(); off += size) {
    frames.push_back(cv::Mat(90, 160, CV_8UC3, const_cast<char*>(r.out.data() + off)).clone());
  }
  return frames;
}

class StillLayer : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fsutil::make_private_dir(::testing::TempDir(), "still_layer_media_"); }
  void TearDown() override { fsutil::remove_tree(dir_); }
  std::string dir_;
};

TEST_F(StillLayer, OneFrameComposesAsTheHeldClipDid) {
  const timeline::Clip clip{.id = "logo", .in_point_s = 0, .out_point_s = 1};
  struct Case {
    const char* name;
    bool alpha;
    Json keyframes;
    double tolerance;  // the largest mean difference of a frame
  } cases[] = {
      // The same pixels in the same place: the frame loop draws the same frames; the filter graph's 4:2:0
      // conversion of the layer reads a few pixels past the picture's edge, which lie elsewhere now.
      {"alpha at its size", true, Json::array({{{"t", 0}, {"x", 0.1}, {"y", -0.2}}}), 0.25},
      // Resampled from a picture that is not the whole frame: the edges' filter taps differ a little.
      {"alpha scaled and moving", true,
       Json::array({{{"t", 0}, {"x", -0.4}, {"scale", 0.5}}, {{"t", 1}, {"x", 0.4}, {"scale", 0.3}}}), 1.5},
      // No longer through a lossy video encode.
      {"opaque", false, Json::array({{{"t", 0}, {"scale", 0.6}}}), 1.5},
  };
  const std::string base = grey_1s_160x90();
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of their own: the compositors' probes are kept by path.
    const std::string held = _render_clip_to_temp(clip, logo(), dir_, index++, false, 160, 90, true, 30.0, c.alpha);
    const std::optional<std::string> still = _render_still_frame_to_temp(clip, logo(), dir_, index, 160, 90, c.alpha);
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(fs::path(*still).filename(), "clip_" + std::to_string(index++) + ".png");
    const testing::ProbeInfo info = testing::probe(*still);
    EXPECT_EQ(info.frames, 1);
    // With alpha: the fitted 135 px and 1 px of the 25 px of margins; opaque: the whole frame.
    EXPECT_EQ(info.width, c.alpha ? 136 : 160);
    EXPECT_EQ(info.height, 90);
    // One small picture, however long the clip.
    EXPECT_LT(fs::file_size(*still), 16u * 1024);
    if (c.alpha) EXPECT_LT(fs::file_size(*still), fs::file_size(held) / 10);

    for (const bool graph : {true, false}) {
      SCOPED_TRACE(graph ? "filter graph" : "frame loop");
      std::vector<std::vector<cv::Mat>> outputs;
      for (const std::string& source : {held, *still}) {
        const Json layers = Json::array({Json{{"type", "video"}, {"source", source}, {"in_point_s", 0.0},
                                              {"start_time", 0.2}, {"end_time", 0.8}, {"keyframes", c.keyframes}}});
        const std::string out = dir_ + "/out.mp4";
        const compositing::CompositeResult r = graph ? *compositing::_composite_layers_ffmpeg_native_impl(base, out, layers)
                                                     : compositing::composite_layers(base, out, layers);
        ASSERT_TRUE(r.success()) << r.dumps();
        outputs.push_back(decode(out));
      }
      ASSERT_EQ(outputs[0].size(), 30u);
      ASSERT_EQ(outputs[1].size(), 30u);
      double worst = 0;
      for (std::size_t k = 0; k < 30; ++k) {
        cv::Mat diff;
        cv::absdiff(outputs[0][k], outputs[1][k], diff);
        const cv::Scalar m = cv::mean(diff);
        worst = std::max(worst, (m[0] + m[1] + m[2]) / 3);
      }
      EXPECT_LE(worst, c.tolerance) << "worst frame mean difference";
    }
  }
}

// Clips that show one picture alike share its one frame: encoded once for the pass, decoded once by the
// frame loop, and drawn by each of its layers where that layer puts it. A clip that shows it otherwise (here
// flattened) gets a frame of its own.
TEST_F(StillLayer, ClipsOfOnePictureShareOneFrame) {
  SharedStills shared;
  testing::LaunchRecorder launches;
  std::vector<std::string> stills;
  for (const auto& [id, alpha] : std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", true}, {"flat", false}}) {
    const timeline::Clip clip{.id = id, .in_point_s = 0, .out_point_s = 1};
    const std::optional<std::string> still =
        _render_still_frame_to_temp(clip, logo(), dir_, static_cast<int>(stills.size()), 160, 90, alpha, &shared);
    ASSERT_TRUE(still.has_value());
    stills.push_back(*still);
  }
  EXPECT_EQ(stills[1], stills[0]);
  EXPECT_NE(stills[2], stills[0]);
  auto runs_with = [&](const std::string& path, const char* arg) {
    int n = 0;
    for (const auto& cmd : launches.commands()) {
      n += std::count(cmd.begin(), cmd.end(), path) > 0 && std::count(cmd.begin(), cmd.end(), std::string(arg)) > 0;
    }
    return n;
  };
  EXPECT_EQ(runs_with(stills[0], "png"), 1);  // the encode that wrote it
  EXPECT_EQ(runs_with(stills[2], "png"), 1);

  const Json layers = Json::array({Json{{"type", "video"}, {"source", stills[0]}, {"start_time", 0.0}, {"end_time", 1.0},
                                        {"keyframes", Json::array({{{"t", 0}, {"x", -0.5}, {"scale", 0.4}}})}},
                                   Json{{"type", "video"}, {"source", stills[1]}, {"start_time", 0.5}, {"end_time", 1.0},
                                        {"keyframes", Json::array({{{"t", 0}, {"x", 0.5}, {"scale", 0.4}}})}}});
  const std::string out = dir_ + "/out.mp4";
  const compositing::CompositeResult r = compositing::composite_layers(grey_1s_160x90(), out, layers);
  ASSERT_TRUE(r.success()) << r.dumps();
  EXPECT_EQ(runs_with(stills[0], "rawvideo"), 1);  // one decoder for both layers
  EXPECT_EQ(runs_with(stills[0], "ffprobe"), 1);   // and one probe
  const std::vector<cv::Mat> frames = decode(out);
  ASSERT_EQ(frames.size(), 30u);
  auto red = [](const cv::Mat& frame, int x) {
    const cv::Scalar m = cv::mean(frame(cv::Rect(x - 3, 42, 6, 6)));
    return m[0] > 150 && m[1] < 90 && m[2] < 90;
  };
  for (int k : {0, 14, 15, 29}) {
    SCOPED_TRACE("frame " + std::to_string(k));
    EXPECT_TRUE(red(frames[k], 40));
    EXPECT_EQ(red(frames[k], 120), k >= 15);
  }
}

}  // namespace
}  // namespace kovtan::timeline_render
