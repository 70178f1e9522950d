// The single-medium check of clip sources on real files, as the clip workers of a pass ask it: many clips
// of one file at once, and a file that changes between questions.
#include "render/clip_sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "media_tools/video_info.h"
#include "support/build_cache.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"
#include "support/test_paths.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;

class SingleMediumCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_unique_dir(testing::binary_dir() + "/test-tmp/clip_sources_media");
    const std::string secret = testing::custom_media_fixture(
        "private_green.ts", {"-f", "lavfi", "-i", "color=green:s=160x120:d=1:r=30", "-c:v", "libx264", "-f", "mpegts"});
    playlist_ = dir_ + "/playlist.m3u8";
    std::ofstream(playlist_) << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n"
                             << secret << "\n#EXT-X-ENDLIST\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The message of the refusal, or "" when the source is accepted.
  static std::string refusal(const std::string& clip_id, const std::string& source) {
    try {
      _require_single_medium(timeline::Clip{.id = clip_id, .source_asset_id = "a1"}, source);
    } catch (const RenderError& e) {
      return e.what();
    }
    return "";
  }
  static std::string hls_refusal(const std::string& clip_id) {
    // Built by appending: gcc 12 misreads a chain of + on a temporary as a read past a short string.
    std::string message = "Clip '";
    message.append(clip_id).append(
        "' source is not a single media file: its format (hls) reads other files or addresses, which a render "
        "never opens. Export it as one video, audio or image file and add that instead.");
    return message;
  }

  std::string dir_, playlist_;
};

TEST_F(SingleMediumCheck, ClipsOfOneFileCheckedAtOnceAllGetItsVerdict) {
  const std::string video = dir_ + "/video.mp4";
  fs::copy_file(testing::media_fixture("testsrc2_2s_320x240_30.mp4"), video);
  std::mutex mu;
  std::vector<std::string> verdicts;
  std::vector<std::thread> clips;
  testing::LaunchRecorder launches;
  for (int i = 0; i < 8; ++i) {
    clips.emplace_back([&, i] {
      const std::string id = "c" + std::to_string(i);
      const std::string got = refusal(id, i % 2 == 0 ? video : playlist_);
      std::lock_guard lock(mu);
      verdicts.push_back(id + ": " + got);
    });
  }
  for (std::thread& t : clips) t.join();
  std::sort(verdicts.begin(), verdicts.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) {
    const std::string id = "c" + std::to_string(i);
    expected.push_back(id + ": " + (i % 2 == 0 ? std::string() : hls_refusal(id)));
  }
  EXPECT_EQ(verdicts, expected);

  // Four clips of each file, but the question is asked of each file, not of each clip.
  auto probes_of = [&launches](const std::string& path) {
    std::size_t n = 0;
    for (const std::vector<std::string>& command : launches.commands()) n += command.back() == path ? 1 : 0;
    return n;
  };
  EXPECT_EQ(probes_of(video), 1u);
  EXPECT_LE(probes_of(playlist_), 2u) << "a refusal may take a second probe to name the demuxer, no more";
  EXPECT_EQ(launches.count(), probes_of(video) + probes_of(playlist_));
  // The clip's later questions about its streams are answered by the probe that judged it.
  EXPECT_TRUE(tools::get_video_info(video).success());
  EXPECT_EQ(probes_of(video), 1u);
}

TEST_F(SingleMediumCheck, AFileReplacedAfterItsCheckIsCheckedAgain) {
  const std::string source = dir_ + "/cached.mp4";
  fs::copy_file(testing::media_fixture("testsrc2_2s_320x240_30.mp4"), source);
  testing::LaunchRecorder launches;
  EXPECT_EQ(refusal("first", source), "");
  EXPECT_EQ(launches.count(), 1u);
  // Touched, as the media store marks each use of a cached file: still the same file.
  fs::last_write_time(source, fs::file_time_type::clock::now());
  EXPECT_EQ(refusal("again", source), "");
  EXPECT_EQ(launches.count(), 1u) << "a touched file keeps its verdict";
  fs::rename(playlist_, source);
  EXPECT_EQ(refusal("later", source), hls_refusal("later"));
  EXPECT_GT(launches.count(), 1u);
}

}  // namespace
}  // namespace kovtan::timeline_render
