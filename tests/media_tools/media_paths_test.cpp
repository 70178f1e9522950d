#include "media_tools/media_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "media_tools/child_text.h"
#include "media_tools/ffmpeg_runner.h"

namespace kovtan::tools {
namespace {

std::string cwd() { return std::filesystem::current_path().string(); }

TEST(MediaPaths, NormalisesAsText) {
  const std::pair<const char*, const char*> cases[] = {
      {"/w//a/./b", "/w/a/b"}, {"/w/a/../b", "/w/b"},   {"/..", "/"},          {"/w/a/", "/w/a"},
      {"///w", "/w"},          {"//w", "//w"},          {"a/../../b", "../b"}, {"", "."},
      {"./", "."},             {"/w/A/../a", "/w/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path(in), out) << in;
}

TEST(MediaPaths, AbsoluteAgainstTheWorkingFolder) {
  EXPECT_EQ(absolute_path("clip.mp4"), cwd() + "/clip.mp4");
  EXPECT_EQ(absolute_path("./clip.mp4"), cwd() + "/clip.mp4");
  EXPECT_EQ(absolute_path(""), cwd());
  EXPECT_EQ(absolute_path("/w/x/../clip.mp4"), "/w/clip.mp4");
}

TEST(MediaPaths, SplitsTheExtensionOfTheLastComponent) {
  struct Case {
    const char* path;
    const char* base;
    const char* ext;
  };
  const Case cases[] = {
      {"/w/clip.mp4", "/w/clip", ".mp4"}, {"/w/x.tar.gz", "/w/x.tar", ".gz"}, {"/w/clip", "/w/clip", ""},
      {"/w/.hidden", "/w/.hidden", ""},   {"/w/a.b/clip", "/w/a.b/clip", ""}, {"/w/..x", "/w/..x", ""},
      {".a.b", ".a", ".b"},               {"a..", "a.", "."},                 {"clip.", "clip", "."},
  };
  for (const Case& c : cases) {
    auto [base, ext] = split_extension(c.path);
    EXPECT_EQ(base, c.base) << c.path;
    EXPECT_EQ(ext, c.ext) << c.path;
  }
}

TEST(InPlaceOutput, OnlyWhenTheOutputIsTheFirstInput) {
  using Cmd = std::vector<std::string>;
  const std::string abs = cwd() + "/clip.mp4";
  struct Case {
    Cmd cmd;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"ffmpeg", "-y", "-i", "clip.mp4", "-c", "copy", "clip.mp4"}, "clip.mp4"},
      {{"ffmpeg", "-i", "clip.mp4", abs}, abs},                     // relative and absolute forms agree
      {{"ffmpeg", "-i", abs, "./x/../clip.mp4"}, "./x/../clip.mp4"},  // normalised before comparing
      {{"ffmpeg", "-i", "a.mp4", "-i", "clip.mp4", "clip.mp4"}, std::nullopt},  // only the first input counts
      {{"ffmpeg", "-i", "-", "-f", "mp4", "-"}, std::nullopt},
      {{"ffmpeg", "-i", "/dev/null", "/dev/null"}, std::nullopt},
      {{"ffmpeg", "-i", "pipe:1", "pipe:1"}, std::nullopt},
      {{"ffmpeg", "-y", "clip.mp4", "-i"}, std::nullopt},  // an "-i" in last place names no input
      {{"ffmpeg", "clip.mp4"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_place_output(c.cmd), c.expected) << ::testing::PrintToString(c.cmd);
  }
}

TEST(InPlaceOutput, TemporaryNameIsFreshBesideTheTarget) {
  struct Case {
    const char* output;
    const char* prefix;
    const char* ext;
  };
  for (const Case& c : {Case{"/w/clip.mp4", "/w/clip_fftmp_", ".mp4"}, Case{"/w/clip", "/w/clip_fftmp_", ""},
                        Case{"/w/x.tar.gz", "/w/x.tar_fftmp_", ".gz"}}) {
    std::string a = fresh_temp_beside(c.output);
    std::string b = fresh_temp_beside(c.output);
    EXPECT_EQ(a.rfind(c.prefix, 0), 0u) << a;
    EXPECT_EQ(a.size(), std::string(c.prefix).size() + 8 + std::string(c.ext).size()) << a;
    EXPECT_TRUE(a.ends_with(c.ext)) << a;
    EXPECT_NE(a, b);
  }
}

TEST(ChildText, CarriageReturnsBecomeLineFeedsAndBadBytesAreReplaced) {
  const std::pair<std::string, std::string> cases[] = {
      {"frame=1\rframe=2\r\nend\n", "frame=1\nframe=2\nend\n"},
      {"a\r\r\nb\r", "a\n\nb\n"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xAC", "caf\xC3\xA9 \xF0\x9F\x8E\xAC"},
      {"bad \xFF end", "bad \xEF\xBF\xBD end"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_child_text(in), out);
}

}  // namespace
}  // namespace kovtan::tools
