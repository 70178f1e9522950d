#include "media_tools/ffmpeg_runner.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/process.h"
#include "media_tools/video_info.h"
#include "support/build_cache.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"
#include "support/scoped_cwd.h"
#include "support/test_paths.h"

namespace kovtan::tools {
namespace {

namespace fs = std::filesystem;
using Cmd = std::vector<std::string>;

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> folder_entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Changes the working folder for one test and goes back afterwards.
using testing::ScopedCwd;

class RunFfmpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/ffmpeg_runner");
    clip_ = dir_ + "/clip.mp4";
    fs::copy_file(kovtan::testing::media_fixture("testsrc2_2s_320x240_30.mp4"), clip_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_, clip_;
};

TEST_F(RunFfmpegTest, SuccessfulRunGivesTheBareRecord) {
  std::string out = dir_ + "/out.mp4";
  ToolResult r = run_ffmpeg({"ffmpeg", "-hide_banner", "-y", "-i", clip_, "-t", "1", "-c", "copy", out});
  EXPECT_EQ(r.dumps(), R"({"success": true, "error": null})");
  EXPECT_NEAR(kovtan::testing::probe(out).duration_s, 1.0, 0.05);
}

// Real faults of the machine: a child killed by its id (as the kernel does under a memory cap) and a disk
// that takes no more bytes. The record says which, without ffmpeg's banner or progress.
TEST_F(RunFfmpegTest, AKilledChildAndAFullDiskSayWhatHappened) {
  const std::string out = dir_ + "/endless-" + std::to_string(::getpid()) + ".nut";
  ToolResult killed = ToolResult::ok();
  std::thread run([&] {
    killed = run_ffmpeg({"ffmpeg", "-y", "-re", "-f", "lavfi", "-i", "testsrc2=s=64x64:d=600", "-f", "nut", out});
  });
  // Its id, found by its unique output name once it runs; then SIGKILL, as the kernel sends it.
  pid_t pid = 0;
  for (int i = 0; i < 2000 && pid == 0; ++i) {
    process::RunResult found = process::run({"pgrep", "-f", "--", out});
    if (found.returncode == 0) pid = static_cast<pid_t>(std::stol(found.out));
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(pid, 0);
  ::kill(pid, SIGKILL);
  run.join();
  EXPECT_EQ(killed.error(), "ffmpeg was stopped by signal 9 (the computer may be out of memory)");

  // /dev/full answers every write with "No space left on device".
  ToolResult full = run_ffmpeg({"ffmpeg", "-hide_banner", "-y", "-i", clip_, "-f", "nut", "/dev/full"});
  EXPECT_FALSE(full.success());
  EXPECT_EQ(full.error(), "the disk holding /dev is full");
}

TEST_F(RunFfmpegTest, FailedRunCarriesTheWholeStandardError) {
  ToolResult r = run_ffmpeg({"ffmpeg", "-hide_banner", "-y", "-i", dir_ + "/missing.mp4", dir_ + "/o.mp4"});
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.error(), dir_ + "/missing.mp4: No such file or directory\n");
  EXPECT_FALSE(fs::exists(dir_ + "/o.mp4"));
}

TEST_F(RunFfmpegTest, CarriageReturnsOfTheErrorTextBecomeLineFeeds) {
  kovtan::testing::FakeToolsOnPath fakes;
  kovtan::testing::ScopedEnv fail("FAKE_HW_FAIL", "h264_qsv");
  ToolResult r = run_ffmpeg({"ffmpeg", "-i", clip_, "-c:v", "h264_qsv", dir_ + "/o.mp4"});
  EXPECT_EQ(r.dumps(),
            R"({"success": false, "error": "[h264_qsv @ 0x55d0] No capable devices found\nError initializing )"
            R"(output stream 0:0\n"})");
}

TEST_F(RunFfmpegTest, AProgramThatCannotStartIsThrown) {
  EXPECT_THROW(run_ffmpeg({"kovtan-no-such-ffmpeg", "-i", clip_, clip_}), process::LaunchError);
  EXPECT_EQ(folder_entries(dir_), (std::vector<std::string>{"clip.mp4"}));
  EXPECT_THROW(run_ffmpeg({}), std::invalid_argument);
}

TEST_F(RunFfmpegTest, InPlaceEditReplacesTheFileAndDropsItsProbe) {
  ScopedCwd cwd(dir_);
  // A file that happens to bear the old fixed temporary name must survive the edit.
  fs::copy_file(clip_, dir_ + "/clip_fftmp.mp4");
  const std::string bystander = read_bytes(dir_ + "/clip_fftmp.mp4");
  ToolResult before = get_video_info(clip_);
  ASSERT_TRUE(before.success());
  EXPECT_EQ(before.at("info")["duration"], 2.0);

  kovtan::testing::LaunchRecorder launches;
  const Cmd cmd = {"ffmpeg", "-hide_banner", "-y", "-i", "clip.mp4", "-t", "1", "-c", "copy", "clip.mp4"};
  ToolResult r = run_ffmpeg(cmd);
  EXPECT_EQ(r.dumps(), R"({"success": true, "error": null})");
  ASSERT_EQ(launches.count(), 1u);
  const std::string temp = launches.commands()[0].back();
  EXPECT_EQ(fs::path(temp).parent_path(), fs::path(""));  // beside the relative target
  EXPECT_TRUE(temp.starts_with("clip_fftmp_") && temp.ends_with(".mp4")) << temp;

  EXPECT_EQ(folder_entries(dir_), (std::vector<std::string>{"clip.mp4", "clip_fftmp.mp4"}));
  EXPECT_EQ(read_bytes(dir_ + "/clip_fftmp.mp4"), bystander);
  ToolResult after = get_video_info(dir_ + "/clip.mp4");
  EXPECT_EQ(launches.count(), 2u);  // probed anew, not answered from the cache
  EXPECT_NEAR(after.at("info")["duration"].get<double>(), 1.0, 0.05);
}

TEST_F(RunFfmpegTest, FailedInPlaceEditLeavesTheFileByteForByte) {
  const std::string original = read_bytes(clip_);
  kovtan::testing::LaunchRecorder launches;
  // The encoder refuses only after ffmpeg has created its output file, so there is a temporary to clean up.
  ToolResult r = run_ffmpeg({"ffmpeg", "-hide_banner", "-y", "-i", clip_, "-c:v", "libx264", "-profile:v", "baseline",
                             "-pix_fmt", "yuv444p", clip_});
  EXPECT_FALSE(r.success());
  EXPECT_NE(r.error()->find("baseline profile doesn't support 4:4:4"), std::string::npos) << *r.error();
  EXPECT_EQ(read_bytes(clip_), original);
  EXPECT_EQ(folder_entries(dir_), (std::vector<std::string>{"clip.mp4"}));
  ASSERT_EQ(launches.count(), 1u);
  EXPECT_NE(launches.commands()[0].back(), clip_);
}

TEST_F(RunFfmpegTest, AnOutputThatIsNotTheFirstInputLeavesTheProbeCacheAlone) {
  const std::string other = dir_ + "/other.mp4";
  fs::copy_file(kovtan::testing::media_fixture("red_1s_320x240.mp4"), other);
  ASSERT_TRUE(get_video_info(clip_).success());
  kovtan::testing::LaunchRecorder launches;
  const Cmd cmd = {"ffmpeg", "-hide_banner", "-y", "-i", other, "-c", "copy", clip_};
  ASSERT_TRUE(run_ffmpeg(cmd).success());
  EXPECT_EQ(launches.commands(), std::vector<Cmd>{cmd});  // ran as written: no temporary name
  // Not an in-place edit, so the description of the overwritten file stays until an in-place edit drops it.
  EXPECT_EQ(get_video_info(clip_).at("info")["duration"], 2.0);
  EXPECT_EQ(launches.count(), 1u);
}

TEST_F(RunFfmpegTest, RunFfmpegForwardsToTheCurrentRunner) {
  std::vector<Cmd> seen;
  FfmpegRunner previous = get_ffmpeg_runner();
  set_ffmpeg_runner([&](const Cmd& cmd) {
    seen.push_back(cmd);
    return ToolResult::failure("wrapped");
  });
  ToolResult r = run_ffmpeg({"ffmpeg", "-version"});
  set_ffmpeg_runner(previous);
  EXPECT_EQ(r, ToolResult::failure("wrapped"));
  EXPECT_EQ(seen, (std::vector<Cmd>{{"ffmpeg", "-version"}}));
  EXPECT_TRUE(run_ffmpeg({"ffmpeg", "-hide_banner", "-version"}).success());
}

}  // namespace
}  // namespace kovtan::tools
