// The render driver in this process: when it returns, no thread of the job is left and every process-wide
// slot holds what it held before, even when the service was slow to answer a heartbeat at the job's end.
// The real render, ffmpeg and the loopback stand-in of the service do the work.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/voice_file.h"
#include "common/clock.h"
#include "common/fsutil.h"
#include "common/job_abort.h"
#include "common/process.h"
#include "common/services.h"
#include "engine/engine_main.h"
#include "media_tools/ffmpeg_runner.h"
#include "media_tools/hw_encode.h"
#include "render/base_pass.h"
#include "support/capsule_factory.h"
#include "support/event_capture.h"
#include "support/fake_tools.h"
#include "support/media_fixtures.h"
#include "support/render_job_harness.h"
#include "support/service_standin.h"
#include "support/test_paths.h"

namespace kovtan::engine_main {
namespace {

namespace fs = std::filesystem;
using kovtan::testing::kTicket;
using kovtan::testing::Reply;

// A launcher and a runner that say which one a slot holds; they hand their work to the plain ones.
struct TaggedLauncher {
  std::unique_ptr<process::Child> operator()(std::vector<std::string> argv, process::LaunchOptions options) const {
    return process::plain_launcher()(std::move(argv), std::move(options));
  }
};
struct TaggedRunner {
  ToolResult operator()(const std::vector<std::string>& argv) const { return tools::run_ffmpeg_plain(argv); }
};

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

void (*disposition(int signo))(int) {
  struct sigaction now {};
  ::sigaction(signo, nullptr, &now);
  return now.sa_handler;
}

// Every process-wide slot a job may change, as a value that compares.
struct Slots {
  const void* launcher_target;
  std::shared_ptr<const std::atomic<bool>> abort_flag;
  services::Installed services;
  audio_synth::VoiceFileAccess voice_files;
  std::string temp_dir;
  std::optional<std::string> encoder;
  const void* runner_target;
  std::optional<int> clip_workers;
  std::vector<void (*)(int)> signals;
  std::optional<std::string> parallel_clips_variable;

  static Slots now() {
    const process::Launcher launcher = process::get_launcher();
    const tools::FfmpegRunner runner = tools::get_ffmpeg_runner();
    const char* variable = std::getenv("KOVTAN_RENDER_PARALLEL_CLIPS");
    return Slots{launcher.target<TaggedLauncher>(),
                 job_abort::installed(),
                 services::installed(),
                 audio_synth::voice_file_access(),
                 fsutil::temp_dir_setting(),
                 hw_encode::current_encoder(),
                 runner.target<TaggedRunner>(),
                 timeline_render::job_clip_workers(),
                 {disposition(SIGINT), disposition(SIGTERM), disposition(SIGHUP)},
                 variable ? std::optional<std::string>(variable) : std::nullopt};
  }
};

void expect_same(const Slots& before, const Slots& after) {
  EXPECT_EQ(after.launcher_target != nullptr, before.launcher_target != nullptr);
  EXPECT_EQ(after.abort_flag, before.abort_flag);
  EXPECT_EQ(after.services.database, before.services.database);
  EXPECT_EQ(after.services.object_storage, before.services.object_storage);
  EXPECT_EQ(after.services.asset_library, before.services.asset_library);
  EXPECT_EQ(after.services.output_storage, before.services.output_storage);
  EXPECT_EQ(after.services.generator_resolver, before.services.generator_resolver);
  EXPECT_EQ(after.services.segment_cache, before.services.segment_cache);
  EXPECT_EQ(after.voice_files, before.voice_files);
  EXPECT_EQ(after.temp_dir, before.temp_dir);
  EXPECT_EQ(after.encoder, before.encoder);
  EXPECT_EQ(after.runner_target != nullptr, before.runner_target != nullptr);
  EXPECT_EQ(after.clip_workers, before.clip_workers);
  EXPECT_EQ(after.signals, before.signals);
  EXPECT_EQ(after.parallel_clips_variable, before.parallel_clips_variable);
}

class RenderInProcess : public kovtan::testing::RenderJobHarness {
 protected:
  void SetUp() override {
    RenderJobHarness::SetUp();
    events_dir_ = kovtan::testing::make_unique_dir(kovtan::testing::binary_dir() + "/test-tmp/render-in-process");
    capture_ = std::make_unique<kovtan::testing::EventCapture>(events_dir_ + "/events.jsonl");
  }
  void TearDown() override {
    capture_.reset();
    process::set_launcher(nullptr);
    tools::set_ffmpeg_runner(nullptr);
    fsutil::set_temp_dir("");
    hw_encode::disable();
    ::signal(SIGHUP, SIG_DFL);
    set_clock(nullptr);
    fs::remove_all(events_dir_);
    RenderJobHarness::TearDown();
  }

  kovtan::testing::ScopedEnv verify_key_{"KOVTAN_ENGINE_DEV_VERIFY_KEY", kovtan::testing::dev_verify_key_b64()};
  std::unique_ptr<kovtan::testing::EventCapture> capture_;
  std::string events_dir_;
};

TEST_F(RenderInProcess, NoJobThreadOutlivesTheJobAndEverySlotIsPutBack) {
  // What a process holds before the job, none of it a default, so that a slot reset instead of put back shows.
  process::set_launcher(TaggedLauncher{});
  tools::set_ffmpeg_runner(TaggedRunner{});
  fsutil::set_temp_dir(events_dir_);
  hw_encode::choose(std::string(hw_encode::ENCODERS[0].name));
  ::signal(SIGHUP, SIG_IGN);
  const Slots before = Slots::now();

  // The connection's heartbeat is answered at once, every later one only after a minute; a manual clock,
  // moved on by the test while the job runs, brings the later ones due at once.
  standin_.script(kTicket + "heartbeat", {Reply(200), Reply(200).delayed(60)});
  auto manual = std::make_shared<ManualClock>();
  set_clock(manual);
  std::atomic<bool> done{false};
  std::thread mover([&] {
    while (!done.load()) {
      manual->advance_s(1.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const int rc = cmd_render(request(payload_with_media(kovtan::testing::one_clip_timeline(1.0))));
  const std::vector<std::string> threads_after = thread_names();
  done = true;
  mover.join();
  set_clock(nullptr);

  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(fs::exists(output_));
  EXPECT_GE(standin_.requests_to(kTicket + "heartbeat").size(), 2u) << "no heartbeat was under way at the end";
  for (const std::string& name : threads_after) EXPECT_NE(name, "heartbeat");
  expect_same(before, Slots::now());
}

}  // namespace
}  // namespace kovtan::engine_main
