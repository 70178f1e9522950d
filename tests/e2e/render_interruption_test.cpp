// A render interrupted by the user or killed outright: what is left running and on disk afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/capsule_factory.h"
#include "support/job_events.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"

namespace kovtan::testing {
namespace {
namespace fs = std::filesystem;

class RenderInterruption : public RenderJobHarness {};

TEST_F(RenderInterruption, AnInterruptionCleansUpAndThenEndsTheEngineByThatSignal) {
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    fs::remove(children_pids());
    std::unique_ptr<process::Child> engine =
        start_until_encoding(request(payload_with_media(one_clip_timeline(1.0))), stuck_encoder_env());
    ASSERT_EQ(work_folders().size(), 1u);

    ASSERT_EQ(::kill(engine->pid(), signo), 0);
    EXPECT_EQ(engine->wait(30), -signo);

    const std::vector<pid_t> encoders = encoder_pids();
    EXPECT_FALSE(encoders.empty());
    EXPECT_EQ(survivors(encoders, 1.0), std::vector<pid_t>{}) << "encoders outlived the interrupted engine";
    EXPECT_TRUE(work_folders().empty());
    EXPECT_EQ(names_in(output_.parent_path()), std::vector<std::string>{});
    EXPECT_TRUE(standin_.requests_to(kTicket + "fail").empty());
  }
}

TEST_F(RenderInterruption, AnEngineKilledOutrightTakesItsChildrenAlongAndTheNextJobRemovesItsFolder) {
  std::unique_ptr<process::Child> engine =
      start_until_encoding(request(payload_with_media(one_clip_timeline(1.0))), stuck_encoder_env());
  const std::vector<std::string> left = work_folders();
  ASSERT_EQ(left.size(), 1u);

  ASSERT_EQ(::kill(engine->pid(), SIGKILL), 0);
  EXPECT_EQ(engine->wait(30), -SIGKILL);
  const std::vector<pid_t> encoders = encoder_pids();
  EXPECT_FALSE(encoders.empty());
  EXPECT_EQ(survivors(encoders, 1.0), std::vector<pid_t>{}) << "encoders outlived the killed engine";
  EXPECT_EQ(work_folders(), left);  // nothing of the killed job ran to clean up

  // A folder of a job that is still running is another matter: it stays.
  const fs::path live = work_root_ / "kovtan-render-live";
  fs::create_directories(live);
  std::ofstream(live / ".owner") << ::getpid() << " " << own_start_time() << "\n";

  EngineRun next = run(request(payload_with_media(one_clip_timeline(1.0))));
  ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
  EXPECT_EQ(work_folders(), std::vector<std::string>{"kovtan-render-live"});
}

TEST_F(RenderInterruption, AFolderWhoseOwnerFileNeverCameWholeIsSweptOnceItIsOld) {
  // A job stopped between making its folder and its owner file leaves the folder with at most the owner
  // file's temporary copy. Once older than a few seconds it is swept like one whose owner has gone; a
  // younger one may still be in the making, and one whose owner runs is kept.
  const struct {
    const char* name;
    bool temp_owner;   // holds the owner file's temporary copy
    bool live_owner;   // holds an owner file naming this test
    double age_s;
    bool swept;
  } cases[] = {
      {"kovtan-render-unowned", true, false, 60, true},
      {"kovtan-render-empty", false, false, 60, true},
      {"kovtan-render-young", true, false, 0, false},
      {"kovtan-render-owned", false, true, 60, false},
  };
  fs::create_directories(work_root_);
  for (const auto& c : cases) {
    const fs::path folder = work_root_ / c.name;
    fs::create_directories(folder);
    if (c.temp_owner) std::ofstream(folder / "..owner.tmp-Ab12Cd34") << ::getpid();
    if (c.live_owner) std::ofstream(folder / ".owner") << ::getpid() << " " << own_start_time() << "\n";
    struct timespec then {};
    ::clock_gettime(CLOCK_REALTIME, &then);
    then.tv_sec -= static_cast<time_t>(c.age_s);
    const struct timespec times[2] = {then, then};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
  }

  EngineRun next = run(request(payload_with_media(one_clip_timeline(1.0))));
  ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
  for (const auto& c : cases) EXPECT_EQ(fs::exists(work_root_ / c.name), !c.swept) << c.name;
}

TEST_F(RenderInterruption, ACancelWhileADownloadTricklesEndsTheJobWithinTwoSeconds) {
  // One source arrives at once, the other at 50 bytes a second; five seconds in, the ticket has ended.
  const std::string media = media_fixture("testsrc2_2s_320x240_30.mp4");
  standin_.script(kTicket + "heartbeat", {Reply(200), Reply(410)});
  Json p = payload();
  p["heartbeat_interval_s"] = 5;
  p["timeline"] = timeline_of(Json::array({clip("quick", "a1", 0.0, 1.0, 0.0), clip("slow", "a2", 0.0, 1.0, 1.0)}));
  add_served_video(p, "a1", media);
  add_served_video(p, "a2", media);
  std::ifstream in(media, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  standin_.script("/media/a2.mp4", {Reply(200, bytes, "video/mp4").trickled(50)});

  std::chrono::steady_clock::time_point ended;
  auto job = std::async(std::launch::async, [&] {
    EngineRun out = run(request(p), 60, noted_children_env());
    ended = std::chrono::steady_clock::now();
    return out;
  });
  ASSERT_TRUE(standin_.wait_for_requests(kTicket + "heartbeat", 2, 60)) << "the ticket never ended";
  const auto cancelled = std::chrono::steady_clock::now();
  const EngineRun out = job.get();

  EXPECT_LT(std::chrono::duration<double>(ended - cancelled).count(), 2.0);
  EXPECT_EQ(out.exit_code, 3) << out.out << out.err;
  ASSERT_FALSE(out.events().empty()) << out.err;
  EXPECT_EQ(out.events().back(), error_event("aborted", "This render was cancelled or has expired"));
  EXPECT_EQ(survivors(encoder_pids(), 0.0), std::vector<pid_t>{}) << "children outlived the cancelled job";
  EXPECT_TRUE(work_folders().empty());
  EXPECT_TRUE(standin_.requests_to(kTicket + "fail").empty());
}

}  // namespace
}  // namespace kovtan::testing
