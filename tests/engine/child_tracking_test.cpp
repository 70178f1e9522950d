#include "engine/child_tracking.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/fsutil.h"
#include "common/process.h"
#include "engine/engine_main.h"
#include "media_tools/hw_encode.h"

namespace kovtan::engine_main {
namespace {

// A fake `ffmpeg` first on PATH, so that the hardware probe finds h264_nvenc working on this machine. As an
// encode it holds on when its output is hold.mp4 and ends at once otherwise.
class ChildTrackingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_dir_ = fsutil::make_private_dir(fsutil::temp_dir(), "kovtan-fake-ffmpeg-");
    const std::string script = fake_dir_ + "/ffmpeg";
    std::ofstream(script) << "#!/bin/sh\ncase \"$*\" in *hold.mp4*) exec sleep 30;; esac\nexit 0\n";
    ::chmod(script.c_str(), 0755);
    // Each test runs in a process of its own, before any thread of it starts.
    std::string path = fake_dir_ + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
  }
  static void TearDownTestSuite() { fsutil::remove_tree(fake_dir_); }

  void SetUp() override {
    ASSERT_EQ(hw_encode::detect(), "h264_nvenc");
    ASSERT_EQ(hw_encode::free_slots(), hw_encode::GPU_SESSIONS);
    process::set_launcher(tracked_launcher());
  }
  void TearDown() override {
    process::set_launcher(OrigPopen);
    hw_encode::disable();
    EXPECT_EQ(hw_encode::free_slots(), hw_encode::GPU_SESSIONS);
  }

  static std::vector<std::string> encode(const std::string& output) {
    return {"ffmpeg", "-i", "in.mp4", "-c:v", "libx264", "-crf", "20", output};
  }

  // Blocks until the child has ended, without reaping it.
  static void await_exit(const process::Child& child) {
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
  }

  static std::string fake_dir_;
};
std::string ChildTrackingTest::fake_dir_;

bool has(const std::vector<std::string>& args, const std::string& element) {
  return std::find(args.begin(), args.end(), element) != args.end();
}

TEST_F(ChildTrackingTest, KillFromAnotherThreadWhileTheOwnerWaits) {
  auto child = process::launch(encode("hold.mp4"));
  auto* tracked = dynamic_cast<TrackedPopen*>(child.get());
  ASSERT_NE(tracked, nullptr);
  EXPECT_TRUE(tracked->gpu_slot());
  EXPECT_TRUE(has(child->args(), "h264_nvenc"));  // launched as the hardware encode
  EXPECT_TRUE(_children().contains(child.get()));
  EXPECT_EQ(hw_encode::free_slots(), hw_encode::GPU_SESSIONS - 1);

  auto owner = std::async(std::launch::async, [&] { return child->wait(); });
  std::thread([] { _kill_children(); }).join();
  EXPECT_EQ(owner.get(), -SIGKILL);

  // The slot came back once, with the kill's code: hardware encoding is off from now on.
  EXPECT_FALSE(tracked->gpu_slot());
  EXPECT_EQ(hw_encode::free_slots(), hw_encode::GPU_SESSIONS);
  EXPECT_EQ(hw_encode::current_encoder(), std::nullopt);
  EXPECT_EQ(child->wait(), -SIGKILL);  // a second release would throw here
  EXPECT_EQ(child->poll(), -SIGKILL);

  const process::Child* gone = child.get();
  child.reset();
  EXPECT_FALSE(_children().contains(gone));
}

TEST_F(ChildTrackingTest, LaunchFailureGivesTheSlotBackAsAFailure) {
  const std::size_t before = _children().size();
  std::vector<std::string> cmd = encode("out.mp4");
  cmd[0] = fake_dir_ + "/missing/ffmpeg";
  EXPECT_THROW(process::launch(cmd), process::LaunchError);
  EXPECT_EQ(_children().size(), before);
  EXPECT_EQ(hw_encode::free_slots(), hw_encode::GPU_SESSIONS);
  EXPECT_EQ(hw_encode::current_encoder(), std::nullopt);
}

TEST_F(ChildTrackingTest, EndedChildIsReapedNotKilled) {
  auto child = process::launch(encode("done.mp4"));
  ASSERT_TRUE(dynamic_cast<TrackedPopen&>(*child).gpu_slot());
  await_exit(*child);
  _kill_children();
  EXPECT_EQ(child->returncode(), 0);  // reaped by the poll, with its own status
  EXPECT_EQ(hw_encode::free_slots(), hw_encode::GPU_SESSIONS);
  EXPECT_EQ(hw_encode::current_encoder(), "h264_nvenc");  // a clean end keeps hardware encoding on
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(hw_encode::free_slots(), hw_encode::GPU_SESSIONS);
}

TEST_F(ChildTrackingTest, WhatTheLauncherStartsAndWhichChildHoldsASlot) {
  struct Case {
    const char* name;
    std::vector<std::string> cmd;
    bool slot;
  };
  std::vector<std::string> opaque = encode("hold.mp4");
  opaque.insert(opaque.end() - 1, {"-x264-params", "keyint=48"});
  const Case cases[] = {
      {"first encode", encode("hold.mp4"), true},
      {"not an encode", {"sleep", "30"}, false},
      {"options that cannot move to the GPU", opaque, false},
      {"second encode", encode("hold.mp4"), true},
      {"third encode: no slot left, starts at once on the CPU", encode("hold.mp4"), false},
  };
  std::vector<std::unique_ptr<process::Child>> children;
  for (const Case& c : cases) {
    children.push_back(process::launch(c.cmd));
    auto& tracked = dynamic_cast<TrackedPopen&>(*children.back());
    EXPECT_EQ(tracked.gpu_slot(), c.slot) << c.name;
    EXPECT_EQ(has(tracked.args(), "h264_nvenc"), c.slot) << c.name;
    EXPECT_TRUE(_children().contains(&tracked)) << c.name;
  }
  EXPECT_EQ(hw_encode::free_slots(), 0);
  _kill_children();
  for (auto& child : children) EXPECT_EQ(child->wait(), -SIGKILL);
  EXPECT_EQ(hw_encode::free_slots(), hw_encode::GPU_SESSIONS);
}

TEST_F(ChildTrackingTest, EveryWayAChildEndsGivesItsSlotBack) {
  // Timed out in communicate: killed and reaped there, seen through the tracking wait.
  auto timed_out = process::launch(encode("hold.mp4"));
  EXPECT_THROW(timed_out->communicate({}, 0.05), TimeoutError);
  EXPECT_EQ(hw_encode::free_slots(), hw_encode::GPU_SESSIONS);
  EXPECT_EQ(hw_encode::current_encoder(), std::nullopt);

  ASSERT_EQ(hw_encode::detect(), "h264_nvenc");
  // A wait that times out leaves the slot with the running child; destroying it ends it and gives it back.
  auto child = process::launch(encode("hold.mp4"));
  EXPECT_THROW(child->wait(0.01), TimeoutError);
  EXPECT_EQ(hw_encode::free_slots(), hw_encode::GPU_SESSIONS - 1);
  child.reset();
  EXPECT_EQ(hw_encode::free_slots(), hw_encode::GPU_SESSIONS);

  ASSERT_EQ(hw_encode::detect(), "h264_nvenc");
  // Run to completion: the status reaches release through wait.
  EXPECT_EQ(process::run(encode("done.mp4")).returncode, 0);
  EXPECT_EQ(hw_encode::free_slots(), hw_encode::GPU_SESSIONS);
  EXPECT_EQ(hw_encode::current_encoder(), "h264_nvenc");
}

TEST_F(ChildTrackingTest, AJobInstallsTrackingAndPutsThePlainLauncherBack) {
  // What a job driver does with the engine context: install, kill on abort, kill at the end, restore.
  EngineContext& ctx = em();
  process::set_launcher(ctx.TrackedPopen);
  auto during = process::launch({"sleep", "30"});
  EXPECT_TRUE(_children().contains(during.get()));
  ctx._kill_children();
  EXPECT_EQ(during->wait(), -SIGKILL);
  process::set_launcher(ctx.OrigPopen);

  // Outside the job: not registered, no slot claimed, not killed.
  auto after = process::launch(encode("hold.mp4"));
  EXPECT_EQ(dynamic_cast<TrackedPopen*>(after.get()), nullptr);
  EXPECT_FALSE(_children().contains(after.get()));
  EXPECT_FALSE(has(after->args(), "h264_nvenc"));
  ctx._kill_children();
  EXPECT_EQ(after->poll(), std::nullopt);
  after->kill();
  EXPECT_EQ(after->wait(), -SIGKILL);
  EXPECT_EQ(hw_encode::current_encoder(), "h264_nvenc");
}

TEST_F(ChildTrackingTest, KillChildrenWhileChildrenComeAndGo) {
  // Children are started and destroyed on worker threads while an abort sweeps the registry: no child is
  // touched after its object is gone.
  hw_encode::disable();
  std::atomic<bool> stop{false};
  std::thread sweeper([&] {
    while (!stop) _kill_children();
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([] {
      for (int i = 0; i < 25; ++i) {
        auto child = process::launch({"sleep", "30"});
        int rc = child->wait();
        EXPECT_EQ(rc, -SIGKILL);
      }
    });
  }
  for (auto& t : workers) t.join();
  stop = true;
  sweeper.join();
}

}  // namespace
}  // namespace kovtan::engine_main
