// Why an ffmpeg child failed, as a user reads it after the failing phase's prefix: the signal that stopped
// it, a full disk first, or the block of error lines ffmpeg wrote last, never its banner or progress.
#include "media_tools/child_text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/pycompat.h"

namespace kovtan::tools {
namespace {

const std::string kBanner =
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '/work/kovtan-render-x/media/a1.mp4':\n"
    "  Metadata:\n    major_brand     : isom\n  Duration: 00:00:02.00, start: 0.000000, bitrate: 95 kb/s\n"
    "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p, 320x240, 30 fps\n"
    "Stream mapping:\n  Stream #0:0 -> #0:0 (h264 (native) -> h264 (libx264))\n"
    "Press [q] to stop, [?] for help\n"
    "Output #0, mp4, to '/work/kovtan-render-x/clip_0.mp4':\n  Metadata:\n    encoder         : Lavf59.27.100\n";
const std::string kProgress =
    "frame=   12 fps=0.0 q=0.0 size=       0kB time=00:00:00.40 bitrate=   0.0kbits/s speed=0.8x\n";

TEST(ChildFailureText, SaysWhatHappenedInALine) {
  struct Case {
    const char* name;
    int returncode;
    std::string err;
    std::string expected;
  };
  const Case cases[] = {
      {"killed, as by the kernel under a memory cap", -9, kBanner + kProgress,
       "ffmpeg was stopped by signal 9 (the computer may be out of memory)"},
      {"stopped by another signal", -15, kBanner, "ffmpeg was stopped by signal 15"},
      {"a full disk, said first whatever else came", 1,
       kBanner + kProgress + "[mp4 @ 0x5] Error writing trailer: No space left on device\nConversion failed!\n",
       "the disk holding /work/kovtan-render-x is full"},
      {"the cause before the general lines", 1,
       kBanner + "x264 [error]: baseline profile doesn't support 4:4:4\n"
                 "Error initializing output stream 0:0 -- Error while opening encoder\nConversion failed!\n",
       "x264 [error]: baseline profile doesn't support 4:4:4\n"
       "Error initializing output stream 0:0 -- Error while opening encoder\n"},
      {"an input that cannot be read", 1, "/work/a.mp4: Invalid data found when processing input\n",
       "/work/a.mp4: Invalid data found when processing input\n"},
      {"only a banner and progress", 1, kBanner + kProgress, "ffmpeg ended with status 1"},
      {"nothing at all", 183, "", "ffmpeg ended with status 183"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(child_failure_text(c.returncode, c.err, "/work/kovtan-render-x/clip_0.mp4"), c.expected);
  }
}

TEST(ChildFailureText, StaysShortWhateverFfmpegWrote) {
  const std::string endless_line(5000, 'x');
  const std::string many_lines = [] {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "[h264 @ 0x1] error while decoding MB " + std::to_string(i) + "\n";
    return text;
  }();
  for (const std::string& err : {endless_line + "\n", many_lines, kBanner + endless_line}) {
    const std::string text = child_failure_text(1, err, "/tmp/out.mp4");
    EXPECT_LE(pycompat::code_point_count(text), 281u);
    EXPECT_EQ(text.find("Input #0"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
  }
}

}  // namespace
}  // namespace kovtan::tools
