#include "media_tools/child_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kovtan::tools {
namespace {
namespace fs = std::filesystem;

using Args = std::vector<std::string>;

const std::string kSingle = SINGLE_FILE_DEMUXERS;

TEST(ChildGuard, EveryInputIsHeldToWhatItsNameNeeds) {
  struct Case {
    const char* what;
    Args in;
    Args out;
  } cases[] = {
      {"a file", {"ffmpeg", "-y", "-i", "a.mp4", "out.mp4"},
       {"ffmpeg", "-y", "-protocol_whitelist", "file", "-format_whitelist", kSingle, "-i", "a.mp4", "out.mp4"}},
      {"a forced format keeps it and holds what it opens to single files",
       {"ffmpeg", "-f", "concat", "-safe", "0", "-i", "list.txt", "-i", "b.wav", "o.mp4"},
       {"ffmpeg", "-f", "concat", "-safe", "0", "-protocol_whitelist", "file", "-format_whitelist",
        "concat," + kSingle, "-i", "list.txt", "-protocol_whitelist", "file", "-format_whitelist", kSingle, "-i",
        "b.wav", "o.mp4"}},
      {"a pipe and an address",
       {"ffmpeg", "-f", "rawvideo", "-i", "-", "-i", "https://cdn.example/a.mp4", "o.mp4"},
       {"ffmpeg", "-f", "rawvideo", "-protocol_whitelist", "pipe", "-format_whitelist", "rawvideo," + kSingle, "-i",
        "-", "-protocol_whitelist", "http,https,tcp,tls", "-format_whitelist", kSingle, "-i",
        "https://cdn.example/a.mp4", "o.mp4"}},
      {"a restriction already given is kept",
       {"ffmpeg", "-protocol_whitelist", "file,pipe", "-i", "a.mp4", "o.mp4"},
       {"ffmpeg", "-protocol_whitelist", "file,pipe", "-format_whitelist", kSingle, "-i", "a.mp4", "o.mp4"}},
      {"ffprobe's one input", {"ffprobe", "-v", "error", "-show_format", "/m/a.mov"},
       {"ffprobe", "-protocol_whitelist", "file", "-format_whitelist", kSingle, "-v", "error", "-show_format",
        "/m/a.mov"}},
      {"a program found by path", {"/usr/bin/ffmpeg", "-i", "a.mp4", "o.mp4"},
       {"/usr/bin/ffmpeg", "-protocol_whitelist", "file", "-format_whitelist", kSingle, "-i", "a.mp4", "o.mp4"}},
      {"other programs pass", {"sh", "-c", "-i"}, {"sh", "-c", "-i"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restrict_media_inputs(c.in), c.out) << c.what;
  }
}

TEST(ChildGuard, FfmpegAndFfprobeRunWithoutTheirBanner) {
  struct Case {
    const char* what;
    Args in;
    Args out;
  } cases[] = {
      {"ffmpeg", {"ffmpeg", "-y", "-i", "a.mp4", "o.mp4"},
       {"ffmpeg", "-hide_banner", "-y", "-protocol_whitelist", "file", "-format_whitelist", kSingle, "-i", "a.mp4",
        "o.mp4"}},
      {"ffprobe by path", {"/usr/bin/ffprobe", "-v", "quiet", "/m/a.mov"},
       {"/usr/bin/ffprobe", "-protocol_whitelist", "file", "-format_whitelist", kSingle, "-hide_banner", "-v",
        "quiet", "/m/a.mov"}},
      {"asked for already", {"ffmpeg", "-y", "-hide_banner", "-h", "filter=afir"},
       {"ffmpeg", "-y", "-hide_banner", "-h", "filter=afir"}},
      {"another program", {"sh", "-c", "ffmpeg -i a.mp4"}, {"sh", "-c", "ffmpeg -i a.mp4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(guard_media_command(c.in, "/nonexistent"), c.out) << c.what;
}

TEST(ChildGuard, AFormatIsASingleFileOneWhenAnyOfItsNamesIsListed) {
  struct Case {
    const char* format;
    bool single;
  } cases[] = {
      {"mov,mp4,m4a,3gp,3g2,mj2", true}, {"matroska,webm", true}, {"image2", true}, {"wav", true},
      {"hls", false}, {"concat", false}, {"image2pipe", false}, {"", false}, {"mov,", true}, {",hls", false},
  };
  for (const Case& c : cases) EXPECT_EQ(single_file_format(c.format), c.single) << c.format;
}

TEST(ChildGuard, OnlyFilterTextsTooLongForOneArgumentGoThroughScripts) {
  const fs::path dir = fs::temp_directory_path() / ("child_guard_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string longest_inline(MAX_INLINE_FILTER_BYTES, 'a');
  const std::string too_long = std::string(MAX_INLINE_FILTER_BYTES, 'b') + "c";
  struct Case {
    std::string option;
    std::string script_option;  // "" when it stays inline
    std::string text;
  } cases[] = {
      {"-filter_complex", "-filter_complex_script", too_long},
      {"-lavfi", "-filter_complex_script", too_long},
      {"-vf", "-filter_script:v", too_long},
      {"-af", "-filter_script:a", too_long},
      {"-filter:v:0", "-filter_script:v:0", too_long},
      {"-filter_complex", "", longest_inline},
      {"-metadata", "", too_long},
  };
  for (const auto& c : cases) {
    Args out = script_long_filters({"ffmpeg", "-i", "a.mp4", c.option, c.text, "o.mp4"}, dir.string());
    ASSERT_EQ(out.size(), 6u);
    if (c.script_option.empty()) {
      EXPECT_EQ(out[3], c.option);
      EXPECT_EQ(out[4], c.text);
      continue;
    }
    EXPECT_EQ(out[3], c.script_option) << c.option;
    EXPECT_EQ(fs::path(out[4]).parent_path(), dir);
    std::ifstream in(out[4]);
    std::stringstream written;
    written << in.rdbuf();
    EXPECT_EQ(written.str(), c.text) << c.option;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kovtan::tools
