// The analyze driver in this process, on a manual clock: the completion post's retries and waits, its
// refusal, and a file that changes while it is analysed. The real recogniser (the generated test model),
// the real ffmpeg and the loopback stand-in of the service do the rest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "engine/engine_main.h"
#include "engine/events.h"
#include "support/build_cache.h"
#include "support/capsule_factory.h"
#include "support/fake_tools.h"
#include "support/recording_clock.h"
#include "support/service_standin.h"
#include "support/speech_models.h"
#include "support/test_paths.h"

namespace kovtan::engine_main {
namespace {

namespace fs = std::filesystem;
using kovtan::testing::kTicket;
using kovtan::testing::RecordingClock;
using kovtan::testing::Reply;

class AnalyzeInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/analyze-in-process");
    recording_ = dir_ + "/talk.mp4";
    fs::copy_file(kovtan::testing::lo_hi_recording(), recording_);
    events_path_ = dir_ + "/events.jsonl";
    events_fd_ = ::open(events_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(events_fd_, 0);
    engine::set_event_fd(events_fd_);
    set_clock(clock_);
    standin_.script(kTicket + "heartbeat", {Reply(200)});
  }
  void TearDown() override {
    set_clock(nullptr);
    engine::set_event_fd(-1);
    ::close(events_fd_);
    fs::remove_all(dir_);
  }

  int run(EngineContext ctx) {
    Json payload = kovtan::testing::base_payload("analyze", standin_.base_url());
    payload["analyze"] = {{"asset_id", "a1"}};
    return cmd_analyze(ctx, kovtan::testing::job_request(payload, {{"local_files", {{"a1", recording_}}}}));
  }

  std::vector<Json> events() {
    std::ifstream in(events_path_);
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse_strict(line));
    return out;
  }

  kovtan::testing::ScopedEnv models_{"KOVTAN_MODELS_DIR", kovtan::testing::speech_models_dir()};
  kovtan::testing::ScopedEnv verify_key_{"KOVTAN_ENGINE_DEV_VERIFY_KEY", kovtan::testing::dev_verify_key_b64()};
  kovtan::testing::ServiceStandin standin_;
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  std::string dir_, recording_, events_path_;
  int events_fd_ = -1;
};

TEST_F(AnalyzeInProcess, CompletionPostRetriesAndRefusals) {
  const Json done = {{"event", "done"}, {"asset_id", "a1"}, {"verdict", "local"}, {"word_count", 2}};
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::vector<double> waits;
    size_t posts;
    int exit_code;
    Json last_event;
  };
  const std::vector<Case> cases = {
      {"unavailable twice, then accepted", {Reply(503), Reply(503), Reply(200)}, {2, 4}, 3, 0, done},
      {"timed out and rate limited are retried", {Reply(408), Reply(429), Reply(200)}, {2, 4}, 3, 0, done},
      {"an ended ticket", {Reply(410)}, {}, 1, 1,
       {{"event", "error"}, {"code", "session_ended"}, {"message", "This analysis was cancelled or has expired"}}},
      {"no connection four times", {Reply::dropped()}, {2, 4, 6}, 4, 1,
       {{"event", "error"}, {"code", "offline"}, {"message", "Couldn't reach Kovtan to save the transcript"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.script(kTicket + "analysis-complete", c.replies);
    clock_ = std::make_shared<RecordingClock>();
    set_clock(clock_);
    ::ftruncate(events_fd_, 0);
    ::lseek(events_fd_, 0, SEEK_SET);
    const size_t posts_before = standin_.requests_to(kTicket + "analysis-complete").size();

    EXPECT_EQ(run(em()), c.exit_code);
    EXPECT_EQ(clock_->sleeps(), c.waits);
    EXPECT_EQ(standin_.requests_to(kTicket + "analysis-complete").size() - posts_before, c.posts);
    ASSERT_FALSE(events().empty());
    EXPECT_EQ(events().back(), c.last_event);
    EXPECT_TRUE(standin_.requests_to(kTicket + "fail").empty());
  }
}

TEST_F(AnalyzeInProcess, AFileThatChangesSizeIsReportedAndPosted) {
  EngineContext ctx = em();
  const std::string file = recording_;
  process::Launcher tracked = ctx.TrackedPopen;
  // The decoder starts after the digest and size were taken: the file grows just then.
  ctx.TrackedPopen = [tracked, file](std::vector<std::string> args, process::LaunchOptions opts) {
    if (!args.empty() && args[0] == "ffmpeg") std::ofstream(file, std::ios::app) << "more";
    return tracked(std::move(args), std::move(opts));
  };
  EXPECT_EQ(run(ctx), 1);
  const std::string message = "The file changed while it was being analyzed";
  EXPECT_EQ(events().back(), (Json{{"event", "error"}, {"code", "file_changed"}, {"message", message}}));
  const auto fails = standin_.requests_to(kTicket + "fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].json(), (Json{{"error", message}}));
  EXPECT_TRUE(standin_.requests_to(kTicket + "analysis-complete").empty());
}

}  // namespace
}  // namespace kovtan::engine_main
