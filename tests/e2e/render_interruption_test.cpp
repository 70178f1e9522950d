// A render interrupted by the user or killed outright: what is left running and on disk afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/capsule_factory.h"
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

}  // namespace
}  // namespace kovtan::testing
