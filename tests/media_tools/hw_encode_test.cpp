#include "media_tools/hw_encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "common/process.h"
#include "support/fake_tools.h"

namespace kovtan::hw_encode {
namespace {

using Cmd = std::vector<std::string>;
using kovtan::testing::ScopedEnv;
using kovtan::testing::ScopedLauncher;

struct RewriteCase {
  const char* name;
  std::string encoder;
  Cmd cmd;
  std::optional<Cmd> expected;
};

const RewriteCase kRewrites[] = {
    {"nvenc worked example", "h264_nvenc",
     {"ffmpeg", "-y", "-i", "/in.mov", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "/out.mp4"},
     Cmd{"ffmpeg", "-y", "-i", "/in.mov", "-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr", "-cq", "23", "-b:v",
         "0", "-pix_fmt", "yuv420p", "/out.mp4"}},
    {"qsv worked example", "h264_qsv",
     {"ffmpeg", "-i", "a.mp4", "-c:v", "libx264", "-crf", "18", "-preset", "fast", "-pix_fmt", "yuv420p", "o.mp4"},
     Cmd{"ffmpeg", "-i", "a.mp4", "-c:v", "h264_qsv", "-preset", "veryfast", "-global_quality", "18", "-pix_fmt",
         "yuv420p", "o.mp4"}},
    {"amf worked example", "h264_amf",
     {"ffmpeg", "-i", "a.mp4", "-vcodec", "libx264", "-tune", "film", "-crf", "18", "o.mp4"},
     Cmd{"ffmpeg", "-i", "a.mp4", "-vcodec", "h264_amf", "-quality", "balanced", "-rc", "cqp", "-qp_i", "18",
         "-qp_p", "18", "-qp_b", "18", "o.mp4"}},
    {"codec:v flag, options before the codec, audio kept", "h264_qsv",
     {"ffmpeg", "-crf", "20", "-i", "a.mp4", "-codec:v", "libx264", "-c:a", "aac", "-b:a", "192k", "o.mp4"},
     Cmd{"ffmpeg", "-i", "a.mp4", "-codec:v", "h264_qsv", "-preset", "veryfast", "-global_quality", "20", "-c:a",
         "aac", "-b:a", "192k", "o.mp4"}},
    {"the later -crf wins", "h264_qsv",
     {"ffmpeg", "-i", "a", "-c:v", "libx264", "-crf", "18", "-crf", "28", "o"},
     Cmd{"ffmpeg", "-i", "a", "-c:v", "h264_qsv", "-preset", "veryfast", "-global_quality", "28", "o"}},
    {"a trailing -preset has no value and stays", "h264_qsv",
     {"ffmpeg", "-i", "a", "-c:v", "libx264", "o", "-preset"},
     Cmd{"ffmpeg", "-i", "a", "-c:v", "h264_qsv", "-preset", "veryfast", "-global_quality", "23", "o", "-preset"}},
    {"two libx264 outputs: only the first is replaced, options of both removed", "h264_nvenc",
     {"ffmpeg", "-i", "a", "-c:v", "libx264", "-crf", "19", "o1.mp4", "-c:v", "libx264", "-preset", "slow", "o2.mp4"},
     Cmd{"ffmpeg", "-i", "a", "-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr", "-cq", "19", "-b:v", "0",
         "o1.mp4", "-c:v", "libx264", "o2.mp4"}},
    {"program by path, any letter case", "h264_qsv",
     {"/opt/bin/FFmpeg-6", "-i", "a", "-c:v", "libx264", "o"},
     Cmd{"/opt/bin/FFmpeg-6", "-i", "a", "-c:v", "h264_qsv", "-preset", "veryfast", "-global_quality", "23", "o"}},
    {"options with a stream specifier are not recognised", "h264_qsv",
     {"ffmpeg", "-i", "a", "-c:v", "libx264", "-crf:v", "18", "-preset:v", "slow", "o"},
     Cmd{"ffmpeg", "-i", "a", "-c:v", "h264_qsv", "-preset", "veryfast", "-global_quality", "23", "-crf:v", "18",
         "-preset:v", "slow", "o"}},
    {"declined: ffprobe", "h264_nvenc", {"ffprobe", "-c:v", "libx264", "x.mp4"}, std::nullopt},
    {"declined: another encoder", "h264_nvenc", {"ffmpeg", "-i", "a", "-c:v", "qtrle", "o.mov"}, std::nullopt},
    {"declined: libx264 only inside a file name", "h264_nvenc",
     {"ffmpeg", "-i", "libx264.mp4", "-c:v", "copy", "out_libx264.mp4"}, std::nullopt},
    {"declined: -c before libx264", "h264_nvenc", {"ffmpeg", "-i", "a", "-c", "libx264", "o"}, std::nullopt},
    {"declined: codec flag with a stream index", "h264_nvenc", {"ffmpeg", "-i", "a", "-c:v:0", "libx264", "o"},
     std::nullopt},
    {"declined: -x264-params", "h264_nvenc",
     {"ffmpeg", "-i", "a", "-c:v", "libx264", "-x264-params", "keyint=1", "o"}, std::nullopt},
    {"declined: -x264opts anywhere", "h264_nvenc",
     {"ffmpeg", "-x264opts", "x", "-i", "a", "-c:v", "libx264", "o"}, std::nullopt},
    {"declined: a command as one text", "h264_nvenc", {"ffmpeg -i a -c:v libx264 o"}, std::nullopt},
    {"declined: libx264 as the program", "h264_nvenc", {"libx264"}, std::nullopt},
    {"declined: empty", "h264_nvenc", {}, std::nullopt},
};

TEST(Rewrite, WorkedExamplesAndDeclines) {
  for (const RewriteCase& c : kRewrites) {
    EXPECT_EQ(rewrite(c.cmd, c.encoder), c.expected) << c.name;
  }
}

TEST(Rewrite, UnknownEncoderIsACallerMistake) {
  EXPECT_THROW(rewrite({"ffmpeg", "-c:v", "libx264", "o"}, "h264_vaapi"), std::invalid_argument);
  EXPECT_EQ(encoder_options("h264_vaapi", "23"), std::nullopt);
  EXPECT_FALSE(_works("h264_vaapi"));
}

TEST(Encoders, TableOrderAndQualityInsertedAsText) {
  ASSERT_EQ(ENCODERS.size(), 3u);
  EXPECT_STREQ(ENCODERS[0].name, "h264_nvenc");
  EXPECT_STREQ(ENCODERS[1].name, "h264_amf");
  EXPECT_STREQ(ENCODERS[2].name, "h264_qsv");
  EXPECT_EQ(encoder_options("h264_amf", "07"),
            (Cmd{"-quality", "balanced", "-rc", "cqp", "-qp_i", "07", "-qp_p", "07", "-qp_b", "07"}));
}

// A launcher that starts nothing: it records what it was asked to start and fails like a missing program.
struct RefusingLauncher {
  std::vector<Cmd> seen;
  std::mutex mu;
  ScopedLauncher scoped{[this](Cmd args, process::LaunchOptions) -> std::unique_ptr<process::Child> {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(args);
    throw process::LaunchError("cannot start " + args[0]);
  }};
};

TEST(Detect, ProbesEveryEncoderWithTheFixedTestEncode) {
  RefusingLauncher launcher;
  ScopedEnv env("KOVTAN_ENGINE_HW_ENCODE", std::nullopt);
  EXPECT_EQ(detect(), std::nullopt);  // nothing could be started: nothing works
  ASSERT_EQ(launcher.seen.size(), 3u);
  const Cmd qsv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                   "color=black:s=640x360:r=30:d=0.2", "-pix_fmt", "yuv420p", "-c:v", "h264_qsv", "-preset",
                   "veryfast", "-global_quality", "23", "-f", "null", "-"};
  EXPECT_NE(std::find(launcher.seen.begin(), launcher.seen.end(), qsv), launcher.seen.end());
}

TEST(Detect, OnlyTheTextZeroSwitchesDetectionOff) {
  struct Case {
    std::optional<std::string> value;
    size_t probes;
  };
  for (const Case& c : {Case{"0", 0}, Case{"false", 3}, Case{"off", 3}, Case{"", 3}, Case{std::nullopt, 3}}) {
    RefusingLauncher launcher;
    ScopedEnv env("KOVTAN_ENGINE_HW_ENCODE", c.value);
    EXPECT_EQ(detect(), std::nullopt);
    EXPECT_EQ(launcher.seen.size(), c.probes) << c.value.value_or("(unset)");
  }
}

TEST(WithCpuRetry, NoRerunWithoutAHardwareSlot) {
  int runs = 0, asked = 0;
  auto run = with_cpu_retry(
      [&](const Cmd&) {
        ++runs;
        return ToolResult::failure("libx264 failed");
      },
      [&] {
        ++asked;
        return true;
      });
  ToolResult r = run({"ffmpeg", "-i", "a", "-c:v", "libx264", "o"});
  EXPECT_EQ(r, ToolResult::failure("libx264 failed"));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(asked, 0);  // the predicate is asked last, only when a slot was used
}

TEST(WithCpuRetry, ErrorsOfTheWrappedRunnerPassThrough) {
  int runs = 0;
  auto run = with_cpu_retry([&](const Cmd&) -> ToolResult {
    ++runs;
    throw process::LaunchError("cannot start ffmpeg");
  });
  EXPECT_THROW(run({"ffmpeg"}), process::LaunchError);
  EXPECT_EQ(runs, 1);
  EXPECT_THROW(with_cpu_retry({}), std::invalid_argument);
}

TEST(Slots, GivingBackASlotNeverTakenFails) {
  ASSERT_EQ(free_slots(), GPU_SESSIONS);
  EXPECT_THROW(release(0), std::logic_error);
  EXPECT_EQ(free_slots(), GPU_SESSIONS);
  EXPECT_EQ(claim({"ffmpeg", "-c:v", "libx264", "o"}), std::nullopt);  // no encoder chosen
}

}  // namespace
}  // namespace kovtan::hw_encode
