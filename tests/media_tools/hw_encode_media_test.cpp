// Hardware encoders against the fake ffmpeg of tests/support/fake_bin: this machine has no GPU, so the
// fake plays the hardware encoders and hands every other command to the real ffmpeg.
#include "media_tools/hw_encode.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/process.h"
#include "support/build_cache.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"
#include "support/test_paths.h"

namespace kovtan::hw_encode {
namespace {

namespace fs = std::filesystem;
using Cmd = std::vector<std::string>;
using kovtan::testing::ScopedEnv;

// A child that gives its hardware slot back once, when poll or wait first sees it end, as a job's
// launcher does.
class SlotChild : public process::Child {
 public:
  SlotChild(Cmd args, process::LaunchOptions opts, bool holds_slot)
      : Child(std::move(args), std::move(opts)), holds_slot_(holds_slot) {}
  std::optional<int> poll() override {
    auto rc = Child::poll();
    if (rc) give_back(*rc);
    return rc;
  }
  int wait(std::optional<double> timeout_s = std::nullopt) override {
    int rc = Child::wait(timeout_s);
    give_back(rc);
    return rc;
  }

 private:
  void give_back(int rc) {
    if (holds_slot_.exchange(false)) release(rc);
  }
  std::atomic<bool> holds_slot_;
};

// Offers every command to claim before starting it, like the launcher a render job installs.
process::Launcher claiming_launcher() {
  return [](Cmd args, process::LaunchOptions opts) -> std::unique_ptr<process::Child> {
    auto claimed = claim(args);
    try {
      return std::make_unique<SlotChild>(claimed ? *claimed : std::move(args), std::move(opts), claimed.has_value());
    } catch (...) {
      if (claimed) release(1);
      throw;
    }
  };
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class HwEncodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/hw_encode");
    log_ = dir_ + "/ffmpeg.log";
    previous_limit_ = set_probe_timeout_s(10.0);  // a wedged test fails in seconds, not minutes
  }
  void TearDown() override {
    disable();
    set_probe_timeout_s(previous_limit_);
    EXPECT_EQ(free_slots(), GPU_SESSIONS) << "a test left a hardware slot taken";
    fs::remove_all(dir_);
  }

  // Chooses `encoder` through a real detection run in which only it works.
  void choose(const std::string& encoder) {
    ScopedEnv ok("FAKE_HW_OK", encoder);
    ASSERT_EQ(detect(), encoder);
  }

  Cmd x264_encode(const std::string& output, const std::string& extra_option = "-crf") const {
    return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            "testsrc2=size=160x90:rate=30:duration=1", "-c:v", "libx264", "-preset", "ultrafast", extra_option, "30",
            "-pix_fmt", "yuv420p", output};
  }

  std::string dir_, log_;
  double previous_limit_ = 0;
  kovtan::testing::FakeToolsOnPath fakes_;
  ScopedEnv switch_{"KOVTAN_ENGINE_HW_ENCODE", std::nullopt};
  ScopedEnv ok_{"FAKE_HW_OK", std::nullopt}, fail_{"FAKE_HW_FAIL", std::nullopt};
  ScopedEnv hang_{"FAKE_HW_HANG", std::nullopt}, late_{"FAKE_HW_LATE", std::nullopt};
  ScopedEnv signal_{"FAKE_HW_SIGNAL", std::nullopt}, gate_{"FAKE_GATE", std::nullopt};
};

TEST_F(HwEncodeTest, DetectKeepsTheFirstWorkingEncoderInTableOrder) {
  struct Case {
    const char* ok;
    const char* fail;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {"", "h264_nvenc h264_amf h264_qsv", std::nullopt},
      {"h264_qsv", "h264_nvenc h264_amf", "h264_qsv"},
      {"h264_amf h264_qsv", "h264_nvenc", "h264_amf"},
      {"h264_nvenc h264_amf h264_qsv", "", "h264_nvenc"},
  };
  for (const Case& c : cases) {
    ScopedEnv ok("FAKE_HW_OK", c.ok);
    ScopedEnv fail("FAKE_HW_FAIL", c.fail);
    EXPECT_EQ(detect(), c.chosen) << "working: " << c.ok;
    EXPECT_EQ(current_encoder(), c.chosen);
  }
}

TEST_F(HwEncodeTest, TheEarlierEncoderWinsEvenWhenItAnswersLast) {
  // h264_nvenc can only finish after h264_qsv has written to the gate, so qsv's verdict is in first.
  const std::string gate = dir_ + "/gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  ScopedEnv g("FAKE_GATE", gate), late("FAKE_HW_LATE", "h264_nvenc"), ok("FAKE_HW_OK", "h264_qsv"),
      fail("FAKE_HW_FAIL", "h264_amf");
  EXPECT_EQ(detect(), "h264_nvenc");
}

TEST_F(HwEncodeTest, AHangingProbeIsKilledAtTheLimit) {
  set_probe_timeout_s(0.5);
  ScopedEnv pids("FAKE_PID_DIR", dir_), hang("FAKE_HW_HANG", "h264_nvenc"), ok("FAKE_HW_OK", "h264_qsv"),
      fail("FAKE_HW_FAIL", "h264_amf");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(detect(), "h264_qsv");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  std::ifstream pid_file(dir_ + "/h264_nvenc.pid");
  pid_t pid = 0;
  ASSERT_TRUE(pid_file >> pid);
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
  EXPECT_EQ(errno, ESRCH);
}

// Detection in the background, held up by an h264_nvenc probe that hangs until the probe limit: a child that
// is not an encode starts and ends meanwhile, before any choice is made; an encode offered meanwhile waits
// for the choice and goes to the encoder chosen (it would run as written had it not waited).
TEST_F(HwEncodeTest, OnlyEncodesWaitForADetectionUnderWayAndThenTakeItsChoice) {
  kovtan::testing::ScopedLauncher launcher(claiming_launcher());
  set_probe_timeout_s(2.0);
  ScopedEnv hang("FAKE_HW_HANG", "h264_nvenc"), ok("FAKE_HW_OK", "h264_amf"), fail("FAKE_HW_FAIL", "h264_qsv");
  start_detect();

  const process::RunResult other = process::run({"ffprobe", "-version"}, 15.0);
  EXPECT_EQ(other.returncode, 0);
  EXPECT_EQ(current_encoder(), std::nullopt) << "the ffprobe waited for the detection";

  const auto encode = claim(x264_encode("/out.mp4"));
  ASSERT_TRUE(encode) << "the encode did not wait for the choice";
  EXPECT_EQ(std::count(encode->begin(), encode->end(), "h264_amf"), 1);
  EXPECT_EQ(await_detect(), "h264_amf");
  release(0);
}

TEST_F(HwEncodeTest, SwitchedOffDetectionStartsNoProbe) {
  ScopedEnv ok("FAKE_HW_OK", "h264_nvenc"), off("KOVTAN_ENGINE_HW_ENCODE", "0");
  kovtan::testing::LaunchRecorder launches;
  EXPECT_EQ(detect(), std::nullopt);
  EXPECT_EQ(launches.count(), 0u);
}

TEST_F(HwEncodeTest, ClaimsTakeAtMostTwoSlotsAndNeverWait) {
  choose("h264_nvenc");
  const Cmd cmd = x264_encode("/out.mp4");
  auto first = claim(cmd);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::count(first->begin(), first->end(), "h264_nvenc"), 1);
  EXPECT_TRUE(claim(cmd));
  EXPECT_TRUE(used_gpu());
  EXPECT_EQ(free_slots(), 0);

  std::optional<Cmd> third = Cmd{};
  bool third_used_gpu = true;
  std::thread([&] {
    third = claim(cmd);
    third_used_gpu = used_gpu();
  }).join();
  EXPECT_EQ(third, std::nullopt);  // runs on the CPU as written, at once
  EXPECT_FALSE(third_used_gpu);

  release(0);
  release(std::nullopt);
  EXPECT_EQ(current_encoder(), "h264_nvenc");  // clean ends keep the choice
  EXPECT_EQ(claim({"ffmpeg", "-i", "a", "-c:v", "qtrle", "o.mov"}), std::nullopt);
  EXPECT_EQ(free_slots(), GPU_SESSIONS);  // a declined command takes no slot

  ASSERT_TRUE(claim(cmd));
  release(-9);  // a hardware child ended by a signal
  EXPECT_EQ(current_encoder(), std::nullopt);
  EXPECT_EQ(claim(cmd), std::nullopt);
}

TEST_F(HwEncodeTest, AFailedHardwareEncodeIsRunOnceMoreOnTheCpu) {
  kovtan::testing::ScopedLauncher launcher(claiming_launcher());
  choose("h264_nvenc");
  ScopedEnv fail("FAKE_HW_FAIL", "h264_nvenc"), log("FAKE_LOG", log_);
  int asked = 0;
  auto run = with_cpu_retry(tools::run_ffmpeg_plain, [&] {
    ++asked;
    return true;
  });
  const std::string out = dir_ + "/out.mp4";
  ToolResult r = run(x264_encode(out));
  EXPECT_EQ(r.dumps(), R"({"success": true, "error": null})");
  EXPECT_EQ(asked, 1);

  auto lines = read_lines(log_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("-c:v h264_nvenc -preset p4 -rc vbr -cq 30 -b:v 0"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("-c:v libx264 -preset ultrafast -crf 30"), std::string::npos) << lines[1];
  EXPECT_EQ(current_encoder(), std::nullopt);  // off for the rest of the process
  EXPECT_EQ(claim(x264_encode(out)), std::nullopt);

  auto made = kovtan::testing::probe(out);
  EXPECT_EQ(made.vcodec, "h264");
  EXPECT_EQ(made.frames, 30);
}

TEST_F(HwEncodeTest, NoRerunOnceTheJobIsAborted) {
  kovtan::testing::ScopedLauncher launcher(claiming_launcher());
  choose("h264_nvenc");
  ScopedEnv fail("FAKE_HW_FAIL", "h264_nvenc"), log("FAKE_LOG", log_);
  auto run = with_cpu_retry(tools::run_ffmpeg_plain, [] { return false; });
  ToolResult r = run(x264_encode(dir_ + "/out.mp4"));
  EXPECT_EQ(r.dumps(),
            R"({"success": false, "error": "[h264_nvenc @ 0x55d0] No capable devices found\nError initializing )"
            R"(output stream 0:0\n"})");
  EXPECT_EQ(read_lines(log_).size(), 1u);
  EXPECT_EQ(current_encoder(), std::nullopt);
}

TEST_F(HwEncodeTest, AHardwareEncodeEndedByASignalSwitchesHardwareOff) {
  kovtan::testing::ScopedLauncher launcher(claiming_launcher());
  choose("h264_qsv");
  ScopedEnv sig("FAKE_HW_SIGNAL", "h264_qsv"), log("FAKE_LOG", log_);
  ToolResult r = with_cpu_retry(tools::run_ffmpeg_plain)(x264_encode(dir_ + "/out.mp4"));
  EXPECT_TRUE(r.success()) << r.dumps();
  EXPECT_EQ(read_lines(log_).size(), 2u);
  EXPECT_EQ(current_encoder(), std::nullopt);
}

TEST_F(HwEncodeTest, AnEncodeThatFoundNoFreeSlotFailsWithoutARerun) {
  kovtan::testing::ScopedLauncher launcher(claiming_launcher());
  choose("h264_nvenc");
  ASSERT_TRUE(claim(x264_encode("/a.mp4")));  // two hardware encodes are running elsewhere
  ASSERT_TRUE(claim(x264_encode("/b.mp4")));
  ScopedEnv log("FAKE_LOG", log_);
  int asked = 0;
  auto run = with_cpu_retry(tools::run_ffmpeg_plain, [&] {
    ++asked;
    return true;
  });
  // Runs as written on the CPU; libx264 refuses the bogus tune, and that failure is the answer.
  ToolResult r = run(x264_encode(dir_ + "/out.mp4", "-tune"));
  EXPECT_FALSE(r.success());
  EXPECT_FALSE(used_gpu());
  EXPECT_EQ(asked, 0);
  auto lines = read_lines(log_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("libx264"), std::string::npos);
  EXPECT_EQ(current_encoder(), "h264_nvenc");
  release(0);
  release(0);
}

TEST_F(HwEncodeTest, AWorkingHardwareEncodeIsNotRerun) {
  kovtan::testing::ScopedLauncher launcher(claiming_launcher());
  choose("h264_amf");
  ScopedEnv ok("FAKE_HW_OK", "h264_amf"), log("FAKE_LOG", log_);
  int asked = 0;
  auto run = with_cpu_retry(tools::run_ffmpeg_plain, [&] {
    ++asked;
    return true;
  });
  EXPECT_TRUE(run(x264_encode(dir_ + "/out.mp4")).success());
  EXPECT_TRUE(used_gpu());
  EXPECT_EQ(asked, 0);
  auto lines = read_lines(log_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("-c:v h264_amf -quality balanced -rc cqp -qp_i 30 -qp_p 30 -qp_b 30"), std::string::npos);
  EXPECT_EQ(current_encoder(), "h264_amf");
}

}  // namespace
}  // namespace kovtan::hw_encode
