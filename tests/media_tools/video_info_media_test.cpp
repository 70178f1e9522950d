#include "media_tools/video_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/pycompat.h"
#include "support/build_cache.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"
#include "support/scoped_cwd.h"
#include "support/test_paths.h"

namespace kovtan::tools {
namespace {

namespace fs = std::filesystem;
using kovtan::testing::custom_media_fixture;
using kovtan::testing::media_fixture;

std::string clip_2s_640x360_30_with_audio() {
  return custom_media_fixture(
      "testsrc2_2s_640x360_30.mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=2", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
       "yuv420p", "-c:a", "aac", "-ac", "2", "-ar", "48000"});
}

using testing::ScopedCwd;

class GetVideoInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/video_info");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string copy_in(const std::string& fixture, const std::string& name) {
    std::string path = dir_ + "/" + name;
    fs::copy_file(fixture, path);
    return path;
  }

  std::string dir_;
};

TEST_F(GetVideoInfoTest, DescribesARealClipExactly) {
  const std::string path = clip_2s_640x360_30_with_audio();
  const double size_mb = pycompat::py_round(static_cast<double>(fs::file_size(path)) / 1024 / 1024, 2);
  Json info = Json::parse(R"({"duration": 2.0, "size_mb": 0, "width": 640, "height": 360, "fps": 30.0,
                              "video_codec": "h264", "audio_codec": "aac", "has_audio": true})");
  info["size_mb"] = size_mb;  // the encoder's output size is not fixed across x264 builds
  ToolResult expected = ToolResult::ok();
  expected.set_operation("get_video_info").set("info", info);
  EXPECT_EQ(get_video_info(path), expected) << get_video_info(path).dumps();
}

TEST_F(GetVideoInfoTest, StreamsThatAreMissing) {
  ToolResult wav = get_video_info(media_fixture("sine_440_2s_48k.wav"));
  ASSERT_TRUE(wav.success()) << wav.dumps();
  EXPECT_EQ(json::dumps(wav.at("info")),
            R"({"duration": 2.0, "size_mb": 0.18, "width": null, "height": null, "fps": 0.0, "video_codec": null, )"
            R"("audio_codec": "pcm_s16le", "has_audio": true})");

  const std::string ntsc_path = custom_media_fixture(
      "testsrc2_1s_160x90_ntsc_silent.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30000/1001:duration=1",
                                             "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-an"});
  ToolResult ntsc = get_video_info(ntsc_path);
  ASSERT_TRUE(ntsc.success()) << ntsc.dumps();
  const Json& info = ntsc.at("info");
  EXPECT_EQ(info["fps"], 29.97);
  // The record rounds the rate; the exact one is kept beside it.
  EXPECT_EQ(probed_frame_rate(ntsc_path), (FrameRate{30000, 1001}));
  EXPECT_EQ(probed_frame_rate(media_fixture("sine_440_2s_48k.wav")), std::nullopt);
  EXPECT_EQ(info["width"], 160);
  EXPECT_EQ(info["video_codec"], "h264");
  EXPECT_EQ(info["audio_codec"], nullptr);
  EXPECT_EQ(info["has_audio"], false);
}

// The stream list of a kept description, in stream order; nothing for a path no probe has described, and
// asking never probes.
TEST_F(GetVideoInfoTest, CachedStreamTypesComeFromTheKeptProbeOnly) {
  const std::string two_tracks = copy_in(
      custom_media_fixture("testsrc2_1s_160x90_two_tracks.mp4",
                           {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30:duration=1", "-f", "lavfi", "-i",
                            "sine=duration=1", "-f", "lavfi", "-i", "sine=frequency=880:duration=1", "-map", "1:a",
                            "-map", "0:v", "-map", "2:a", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}),
      "two_tracks.mp4");
  const std::string silent = copy_in(media_fixture("red_1s_320x240.mp4"), "silent.mp4");
  kovtan::testing::LaunchRecorder launches;
  EXPECT_EQ(cached_stream_types(two_tracks), std::nullopt);
  EXPECT_EQ(launches.count(), 0u);
  ASSERT_TRUE(get_video_info(two_tracks).success());
  ASSERT_TRUE(get_video_info(silent).success());
  EXPECT_EQ(cached_stream_types(two_tracks), (std::vector<std::string>{"audio", "video", "audio"}));
  EXPECT_EQ(cached_stream_types(silent), (std::vector<std::string>{"video"}));
  EXPECT_EQ(launches.count(), 2u);
}

TEST_F(GetVideoInfoTest, ASecondProbeOfTheSameFileStartsNoChild) {
  const std::string path = copy_in(media_fixture("red_1s_320x240.mp4"), "clip.mp4");
  ScopedCwd cwd(dir_);
  kovtan::testing::LaunchRecorder launches;
  ToolResult first = get_video_info("./clip.mp4");
  ASSERT_TRUE(first.success());
  EXPECT_EQ(launches.commands().at(0),
            (std::vector<std::string>{"ffprobe", "-v", "quiet", "-print_format", "json", "-show_streams",
                                      "-show_format", "./clip.mp4"}));
  for (const std::string& spelling : {path, std::string("clip.mp4"), std::string("x/../clip.mp4")}) {
    EXPECT_EQ(get_video_info(spelling), first) << spelling;
  }
  EXPECT_EQ(launches.count(), 1u);
}

TEST_F(GetVideoInfoTest, AFailedProbeIsNotRemembered) {
  const std::string path = dir_ + "/late.mp4";
  kovtan::testing::LaunchRecorder launches;
  // The quiet log level leaves ffprobe's standard error empty.
  EXPECT_EQ(get_video_info(path), ToolResult::failure("", "get_video_info"));
  fs::copy_file(media_fixture("red_1s_320x240.mp4"), path);
  ToolResult r = get_video_info(path);
  EXPECT_TRUE(r.success()) << r.dumps();
  EXPECT_EQ(launches.count(), 2u);
}

TEST_F(GetVideoInfoTest, ProbingManyAtOnceLeavesEachDescribedOnceAndNoFailureKept) {
  const std::string red = copy_in(media_fixture("red_1s_320x240.mp4"), "red.mp4");
  const std::string tone = copy_in(media_fixture("sine_440_2s_48k.wav"), "tone.wav");
  const std::string missing = dir_ + "/missing.mp4";
  kovtan::testing::LaunchRecorder launches;
  probe_all({red, tone, dir_ + "/./red.mp4", missing}, 4);
  EXPECT_EQ(launches.count(), 3u) << "one probe per distinct path";

  const ToolResult r = get_video_info(red), t = get_video_info(tone);
  ASSERT_TRUE(r.success()) << r.dumps();
  EXPECT_EQ(r.at("info")["width"], 320);
  EXPECT_EQ(t.at("info")["audio_codec"], "pcm_s16le");
  EXPECT_EQ(launches.count(), 3u) << "answered from the cache";
  EXPECT_FALSE(get_video_info(missing).success());
  EXPECT_EQ(launches.count(), 4u) << "a failed probe is asked again";

  probe_all({red, tone}, 4);
  EXPECT_EQ(launches.count(), 4u) << "nothing left to probe";
}

TEST_F(GetVideoInfoTest, AnswersNoRealFileGives) {
  kovtan::testing::FakeToolsOnPath fakes;
  const std::string answer = dir_ + "/answer.json";
  const std::string path = copy_in(media_fixture("red_1s_320x240.mp4"), "clip.mp4");
  {
    std::ofstream(answer) << R"({"streams": [{"codec_type": "video", "codec_name": "h264", "width": 2,
                                              "height": 2, "r_frame_rate": "0/0"}], "format": {}})";
    kovtan::testing::ScopedEnv fake("FAKE_FFPROBE_OUTPUT", answer);
    ToolResult zero = get_video_info(dir_ + "/zero_rate.mp4");
    EXPECT_EQ(json::dumps(zero.at("info")),
              R"({"duration": 0.0, "size_mb": 0.0, "width": 2, "height": 2, "fps": 0.0, "video_codec": "h264", )"
              R"("audio_codec": null, "has_audio": false})");

    std::ofstream(answer) << "not json";
    ToolResult bad = get_video_info(path);
    EXPECT_FALSE(bad.success());
    EXPECT_EQ(bad.operation(), "get_video_info");
    EXPECT_FALSE(bad.error().value_or("").empty());
  }
  // Unreadable output was not stored: the real ffprobe answers now.
  ToolResult real = get_video_info(path);
  ASSERT_TRUE(real.success()) << real.dumps();
  EXPECT_EQ(real.at("info")["width"], 320);
}

}  // namespace
}  // namespace kovtan::tools
