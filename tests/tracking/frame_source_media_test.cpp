#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/process.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"
#include "tracking/drawn_video.h"
#include "tracking/frame_source.h"
#include "tracking/textured_scene.h"
#include "tracking/track_job.h"

namespace kovtan::trackpro {
namespace {

using namespace kovtan::trackpro::testing;
namespace kt = kovtan::testing;

// A still textured square on a gradient, 320x180 at 25 fps: every frame trackable.
std::string still_square_video(int frames) {
  return drawn_video("track_still_square_" + std::to_string(frames), frames, "25", [](int) {
    static const cv::Mat f = draw_square(smooth_background(320, 180), cell_texture(64, 9), {160, 90}, 0.0, 1.0);
    return f;
  });
}

// A script standing in for a program: PATH gets its folder first for the life of the object.
class ScriptOnPath {
 public:
  ScriptOnPath(const std::string& program, const std::string& body)
      : dir_(std::filesystem::temp_directory_path() / ("kovtan-track-fake-" + std::to_string(::getpid()) + program)),
        real_("REAL_PROGRAM", kt::find_on_path(program)) {
    std::filesystem::create_directories(dir_);
    const std::filesystem::path script = dir_ / program;
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
    path_.emplace("PATH", dir_.string() + ":" + std::getenv("PATH"));
  }
  ~ScriptOnPath() {
    path_.reset();
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path dir_;
  kt::ScopedEnv real_;
  std::optional<kt::ScopedEnv> path_;
};

std::vector<std::uint8_t> sequential_decode(const std::string& path, int w, int h) {
  const auto r = process::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-vf",
                               "scale=" + std::to_string(w) + ":" + std::to_string(h), "-f", "rawvideo", "-pix_fmt",
                               "bgr24", "-"});
  EXPECT_EQ(r.returncode, 0);
  return {r.out.begin(), r.out.end()};
}

TEST(FrameSourceMediaTest, SeekedChunkMatchesSequentialDecode) {
  const std::string clip = kt::custom_media_fixture(
      "track_ntsc_7s.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30000/1001:duration=7", "-c:v",
                            "libx264", "-pix_fmt", "yuv420p", "-g", "500"});
  FrameSource src(clip);
  EXPECT_NEAR(src.fps, 30000.0 / 1001.0, 1e-9);
  ASSERT_GE(src.total, 192);
  const std::vector<std::uint8_t> all = sequential_decode(clip, src.width, src.height);
  const std::size_t frame_bytes = static_cast<std::size_t>(src.width) * src.height * 3;
  for (int i = 96; i < 192; ++i) {
    const cv::Mat f = src.color(i);
    ASSERT_FALSE(f.empty()) << i;
    ASSERT_EQ(std::memcmp(f.data, all.data() + i * frame_bytes, frame_bytes), 0) << "frame " << i;
  }
  EXPECT_EQ(src.cached_chunks(), std::vector<long long>{1});
  const cv::Mat g = src.gray(100);
  EXPECT_EQ(g.type(), CV_8U);
  EXPECT_EQ(g.size(), cv::Size(src.width, src.height));
}

TEST(FrameSourceMediaTest, RotatedClipGivesSwappedFrames) {
  const std::string upright = kt::custom_media_fixture(
      "track_upright.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=1", "-c:v", "libx264",
                            "-pix_fmt", "yuv420p"});
  // The display rotation is written when remuxing; an encode would consume it.
  const std::string clip =
      kt::custom_media_fixture("track_rotate90.mp4", {"-i", upright, "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  FrameSource src(clip);
  EXPECT_EQ(src.src_width, 180);
  EXPECT_EQ(src.src_height, 320);
  const cv::Mat f = src.color(0);
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.size(), cv::Size(180, 320));
}

TEST(FrameSourceMediaTest, LeastRecentlyUsedChunksAreDropped) {
  const std::string clip = still_square_video(25);
  TrackConfig cfg;
  cfg.chunk_frames = 4;
  kt::LaunchRecorder recorder;
  FrameSource src(clip, cfg);
  const std::size_t probes = recorder.count();
  for (const long long i : {0, 4, 8, 5, 12}) ASSERT_FALSE(src.color(i).empty()) << i;
  EXPECT_EQ(src.cached_chunks(), (std::vector<long long>{2, 1, 3}));  // 0 dropped, not the re-read 1
  EXPECT_EQ(recorder.count() - probes, 4u);
  ASSERT_FALSE(src.color(1).empty());  // 0 again: decoded anew, 2 dropped
  EXPECT_EQ(src.cached_chunks(), (std::vector<long long>{1, 3, 0}));
  EXPECT_EQ(recorder.count() - probes, 5u);

  cfg.cache_chunks = 0;
  FrameSource uncached(clip, cfg);
  EXPECT_FALSE(uncached.color(3).empty());
  EXPECT_FALSE(uncached.color(3).empty());
  EXPECT_TRUE(uncached.cached_chunks().empty());
}

TEST(FrameSourceMediaTest, OvercountingProbeEndsTheVideoWhereItEnds) {
  const std::string clip = still_square_video(250);
  const Json spec = {{"seed_box_norm", {0.3, 0.2, 0.7, 0.8}}, {"direction", "forward"}, {"reacquire", false}};
  ScriptOnPath probe("ffprobe", R"("$REAL_PROGRAM" "$@" | sed 's/"nb_frames": "250"/"nb_frames": "300"/')");
  EXPECT_EQ(FrameSource(clip).total, 300);
  std::vector<std::string> names;
  const Json result = run_track_job(clip, spec, [&](const std::string& n, const Json&) { names.push_back(n); });
  EXPECT_EQ(result["total_frames"], 250);
  ASSERT_EQ(result["samples_by_segment"].size(), 1u);
  EXPECT_EQ(result["samples_by_segment"][0].size(), 250u);
  EXPECT_EQ(names.back(), "done");
}

TEST(FrameSourceMediaTest, KilledDecoderFailsTheReadAndKeepsTotal) {
  const std::string clip = still_square_video(250);
  const long long probed_total = FrameSource(clip).total;
  // About five frames, then the decoder dies as an abort would kill it.
  ScriptOnPath decoder("ffmpeg", R"("$REAL_PROGRAM" "$@" | head -c 900000; kill -9 $$)");
  FrameSource src(clip);
  EXPECT_FALSE(src.color(2).empty());
  try {
    src.color(10);
    ADD_FAILURE() << "expected a read failure";
  } catch (const TrackError& e) {
    EXPECT_STREQ(e.what(), "Couldn't read this video");
  }
  EXPECT_EQ(src.total, probed_total);
  const Json spec = {{"seed_box_norm", {0.3, 0.2, 0.7, 0.8}}, {"direction", "forward"}, {"reacquire", false}};
  try {
    run_track_job(clip, spec);
    ADD_FAILURE() << "expected the job to fail";
  } catch (const TrackError& e) {
    EXPECT_STREQ(e.what(), "Couldn't read this video");
  }
}

TEST(FrameSourceMediaTest, DecoderThatCannotStart) {
  VideoProbe probe;
  probe.total_frames = 10;
  probe.width = 320;
  probe.height = 180;
  FrameSource src(still_square_video(25), TrackConfig{}, probe);
  kt::ScopedEnv no_programs("PATH", "/nonexistent-kovtan-bin");
  EXPECT_THROW(src.color(0), process::LaunchError);
  EXPECT_TRUE(src.cached_chunks().empty());
  EXPECT_EQ(src.total, 10);
}

TEST(FrameSourceMediaTest, ProbeFailures) {
  const std::filesystem::path junk = std::filesystem::temp_directory_path() / "kovtan-track-not-a-video.mp4";
  std::ofstream(junk) << "definitely not media";
  try {
    probe_video(junk.string());
    ADD_FAILURE();
  } catch (const TrackError& e) {
    EXPECT_STREQ(e.what(), "Couldn't read this video");
  }
  std::filesystem::remove(junk);
  try {
    probe_video(kt::media_fixture("sine_440_2s_48k.wav"));
    ADD_FAILURE();
  } catch (const TrackError& e) {
    EXPECT_STREQ(e.what(), "This file has no video");
  }
}

}  // namespace
}  // namespace kovtan::trackpro
