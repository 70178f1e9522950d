#include "common/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace kovtan::process {
namespace {

TEST(Process, RunCapturesBothStreamsAndExitStatus) {
  RunResult r = run({"sh", "-c", "printf out; printf err >&2; exit 7"});
  EXPECT_EQ(r.returncode, 7);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Each stream well past a pipe buffer: reading one stream to its end first would hang.
  RunResult r = run({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 300000u);
}

TEST(Process, CommunicateWritesStdin) {
  LaunchOptions opts;
  opts.in = Stdio::Pipe;
  auto child = launch({"cat"}, opts);
  std::string big(200000, 'x');
  auto out = child->communicate(big);
  EXPECT_EQ(out.out, big);
  EXPECT_EQ(child->returncode(), 0);
}

TEST(Process, MissingProgramRaisesLaunchError) {
  EXPECT_THROW(launch({"kovtan-no-such-program"}), LaunchError);
  EXPECT_THROW(launch({}), LaunchError);
}

TEST(Process, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  RunResult r = run({"printf", "%s|", "a b", "$(echo no)", "; rm -rf x"});
  EXPECT_EQ(r.out, "a b|$(echo no)|; rm -rf x|");
}

TEST(Process, WorkingFolderAndEnvironment) {
  LaunchOptions opts;
  opts.cwd = "/";
  opts.env = std::map<std::string, std::string>{{"KOVTAN_X", "42"}};
  auto child = launch({"sh", "-c", "pwd; echo $KOVTAN_X"}, opts);
  EXPECT_EQ(child->communicate().out, "/\n42\n");
}

TEST(Process, KillGivesNegatedSignalAndPollNeverBlocks) {
  auto child = launch({"sleep", "30"});
  EXPECT_FALSE(child->poll().has_value());
  child->kill();
  EXPECT_EQ(child->wait(), -SIGKILL);
  EXPECT_EQ(child->poll(), -SIGKILL);
  child->kill();  // already reaped: must not signal anything
}

TEST(Process, WaitTimeoutRaisesAndLeavesTheChildRunning) {
  auto child = launch({"sleep", "30"});
  EXPECT_THROW(child->wait(0.05), TimeoutError);
  EXPECT_FALSE(child->poll().has_value());
  child->kill();
  EXPECT_EQ(child->wait(5.0), -SIGKILL);
}

TEST(Process, CommunicateTimeoutKillsAndReaps) {
  LaunchOptions opts;
  auto child = launch({"sleep", "30"}, opts);
  EXPECT_THROW(child->communicate({}, 0.05), TimeoutError);
  EXPECT_EQ(child->returncode(), -SIGKILL);
}

TEST(Process, KillFromAnotherThreadWhileOwnerWaits) {
  auto child = launch({"sleep", "30"});
  std::thread killer([&] {
    // poll reports "still running" while the owner is blocked in wait.
    while (child->poll().has_value()) {
    }
    child->kill();
  });
  EXPECT_EQ(child->wait(), -SIGKILL);
  killer.join();
}

TEST(Process, LauncherSlotIsReplaceableAndRestorable) {
  std::atomic<int> launched{0};
  Launcher plain = plain_launcher();
  set_launcher([&](std::vector<std::string> args, LaunchOptions opts) {
    ++launched;
    return plain(std::move(args), std::move(opts));
  });
  run({"true"});
  set_launcher(nullptr);
  run({"true"});
  EXPECT_EQ(launched.load(), 1);
}

TEST(Process, DestroyingARunningChildKillsAndReapsIt) {
  int pid;
  {
    auto child = launch({"sleep", "30"});
    pid = child->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // gone, not a zombie
}

}  // namespace
}  // namespace kovtan::process
