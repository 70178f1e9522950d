// The single-medium verdict on real files: the verdict reached from the probe that also describes the
// streams is the one the restricted format check gives on its own, whatever probed the path before and
// whatever the path holds now.
#include "media_tools/child_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "media_tools/video_info.h"
#include "support/build_cache.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"
#include "support/test_paths.h"

namespace kovtan::tools {
namespace {

namespace fs = std::filesystem;

class SingleMedium : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/single_medium");
    // A picture that no medium under test may open on its own.
    secret_ = kovtan::testing::custom_media_fixture(
        "private_blue.ts", {"-f", "lavfi", "-i", "color=blue:s=160x120:d=1:r=30", "-c:v", "libx264", "-f", "mpegts"});
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string playlist(const std::string& name) const {
    return write(name, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + secret_ +
                           "\n#EXT-X-ENDLIST\n");
  }

  std::string dir_, secret_;
};

TEST_F(SingleMedium, TheProbedFormatGivesTheRestrictedChecksVerdict) {
  fs::copy_file(kovtan::testing::media_fixture("still_320x240.png"), dir_ + "/frame001.png");
  struct Case {
    const char* what;
    std::string path;
    std::optional<std::string> verdict;
    bool readable = true;
  } cases[] = {
      {"a video", kovtan::testing::media_fixture("testsrc2_2s_320x240_30.mp4"), std::nullopt},
      {"a sound file", kovtan::testing::media_fixture("sine_440_2s_48k.wav"), std::nullopt},
      {"a still", kovtan::testing::media_fixture("still_320x240.png"), std::nullopt},
      {"an HLS playlist", playlist("list.m3u8"), "hls"},
      {"a concat list", write("list.txt", "ffconcat version 1.0\nfile '" + secret_ + "'\n"), "concat"},
      {"a numbered image sequence", dir_ + "/frame%03d.png", "image2 sequence"},
      {"a playlist named as a video", playlist("disguised.mp4"), "hls"},
      {"a concat list named as a video", write("listed.mov", "ffconcat version 1.0\nfile '" + secret_ + "'\n"),
       "concat"},
      {"bytes no demuxer reads", write("noise.mp4", std::string(4096, '\x5a')), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> probed = probed_format_name(c.path);
    EXPECT_EQ(refused_medium_format(c.path, probed), c.verdict);
    EXPECT_EQ(refused_medium_format(c.path), c.verdict);
    if (!c.readable) {
      EXPECT_FALSE(probed);
      EXPECT_FALSE(get_video_info(c.path).success());
    } else if (!c.verdict) {
      ASSERT_TRUE(probed);
      EXPECT_TRUE(single_file_format(*probed)) << *probed;
      // The same probe answers the stream question: no second description is needed.
      EXPECT_TRUE(get_video_info(c.path).success());
    }
  }
}

TEST_F(SingleMedium, AnOrdinaryFileIsJudgedAndDescribedByOneRestrictedProbe) {
  // Fresh paths, so that no earlier test's description answers for them.
  const std::string stills = dir_ + "/stills";
  fs::create_directory(stills);
  for (const char* name : {"testsrc2_2s_320x240_30.mp4", "sine_440_2s_48k.wav", "still_320x240.png"}) {
    SCOPED_TRACE(name);
    const std::string path = stills + "/" + name;
    fs::copy_file(kovtan::testing::media_fixture(name), path);
    kovtan::testing::LaunchRecorder launches;
    EXPECT_EQ(refused_medium_format(path, probed_format_name(path)), std::nullopt);
    ASSERT_EQ(launches.count(), 1u);
    const std::vector<std::string> probe = launches.commands().front();
    EXPECT_NE(std::find(probe.begin(), probe.end(), "-format_whitelist"), probe.end())
        << "the probe that judges a file must not open what the file points at";
    EXPECT_TRUE(get_video_info(path).success());
    EXPECT_EQ(refused_medium_format(path, probed_format_name(path)), std::nullopt);
    EXPECT_EQ(launches.count(), 1u) << "both questions, asked again, are answered from the one probe";
  }
}

TEST_F(SingleMedium, AnUnrestrictedDescriptionOfAPlaylistDoesNotLetItThrough) {
  const std::string path = playlist("seen_first.m3u8");
  // Outside a job nothing holds this probe to single files: it opens the playlist and describes the stream
  // it points at.
  ASSERT_TRUE(get_video_info(path).success());
  EXPECT_EQ(refused_medium_format(path, probed_format_name(path)), "hls");
}

TEST_F(SingleMedium, AFileReplacedAtItsPathIsJudgedAsItIsNow) {
  const std::string path = dir_ + "/clip.mp4";
  fs::copy_file(kovtan::testing::media_fixture("testsrc2_2s_320x240_30.mp4"), path);
  EXPECT_EQ(refused_medium_format(path, probed_format_name(path)), std::nullopt);
  fs::rename(playlist("replacement.m3u8"), path);
  EXPECT_EQ(refused_medium_format(path, probed_format_name(path)), "hls");
}

}  // namespace
}  // namespace kovtan::tools
