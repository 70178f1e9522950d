// A job's scope on the real process-wide slots: whatever the job installs through it, every slot holds
// exactly what it held before once the scope ends, whether the job returned or threw, and whether a clip
// worker count was set before it or not. The environment is never written.
#include "engine/job_scope.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "audio/voice_file.h"
#include "capsule/capsule_runtime.h"
#include "common/fsutil.h"
#include "common/job_abort.h"
#include "common/process.h"
#include "common/services.h"
#include "media_tools/ffmpeg_runner.h"
#include "engine/interruption.h"
#include "media_tools/hw_encode.h"
#include "render/base_pass.h"
#include "support/fake_tools.h"

namespace kovtan::engine_main {
namespace {

namespace fs = std::filesystem;
using kovtan::testing::ScopedEnv;

constexpr const char* kParallelClipsVar = "KOVTAN_RENDER_PARALLEL_CLIPS";

// Launchers and runners that say which one a slot holds; none of them is ever called.
struct TaggedLauncher {
  int tag;
  std::unique_ptr<process::Child> operator()(std::vector<std::string>, process::LaunchOptions) const {
    return nullptr;
  }
};
struct TaggedRunner {
  int tag;
  ToolResult operator()(const std::vector<std::string>&) const { return ToolResult::ok(); }
};

Json capsule(const char* timeline_id) {
  return Json{{"kind", "render"}, {"timeline", {{"_id", timeline_id}}}, {"docs", Json::object()}};
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// What a signal does now: its handler, or SIG_DFL / SIG_IGN.
void (*disposition(int signo))(int) {
  struct sigaction now {};
  ::sigaction(signo, nullptr, &now);
  return now.sa_handler;
}

class JobScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("job_scope_test_" + std::to_string(::getpid()))).string();
    fs::create_directories(dir_ + "/before");
    fs::create_directories(dir_ + "/job");
    // What a process holds before the job: none of it the default, so that a slot reset to its default
    // instead of put back shows.
    process::set_launcher(TaggedLauncher{1});
    job_abort::install(before_flag_);
    capsule_runtime::install(capsule("before"), dir_ + "/before");
    audio_synth::allow_voice_files({dir_ + "/before"}, {{"a1", dir_ + "/own.wav"}});
    fsutil::set_temp_dir(dir_ + "/before-tmp");
    hw_encode::choose(std::string(hw_encode::ENCODERS[0].name));
    tools::set_ffmpeg_runner(TaggedRunner{1});
    ::signal(SIGHUP, SIG_IGN);  // a process that ignores hang-ups (nohup) keeps ignoring them after a job
    before_services_ = services::installed();
    before_voice_files_ = audio_synth::voice_file_access();
  }
  void TearDown() override {
    process::set_launcher(nullptr);
    job_abort::clear();
    services::reset();
    audio_synth::clear_voice_file_access();
    fsutil::set_temp_dir("");
    hw_encode::disable();
    tools::set_ffmpeg_runner(nullptr);
    timeline_render::set_job_clip_workers(std::nullopt);
    ::signal(SIGHUP, SIG_DFL);
    fs::remove_all(dir_);
  }

  // Everything a render installs, and a check that each slot did change.
  void install_everything(JobScope& scope, const std::optional<std::string>& variable) {
    auto aborted = std::make_shared<std::atomic<bool>>(false);
    scope.publish_parallel_clip_encodes(3);
    scope.track_children(TaggedLauncher{2}, aborted);
    scope.install_abort_flag(aborted);
    scope.install_services(capsule("job"), dir_ + "/job", std::nullopt, {{"a2", dir_ + "/job/own.wav"}});
    scope.allow_voice_files({dir_ + "/job"}, {});
    scope.set_temp_dir(dir_ + "/job");
    scope.start_encoder_detection();
    scope.retry_failed_hardware_encodes_on_cpu({});

    EXPECT_EQ(timeline_render::job_clip_workers(), 3);
    EXPECT_EQ(timeline_render::_parallel_clip_workers(100), 3u);  // the job's count wins over the variable
    EXPECT_EQ(environment_value(kParallelClipsVar), variable);
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) EXPECT_NE(disposition(signo), SIG_DFL) << signo;
    EXPECT_EQ(process::get_launcher().target<TaggedLauncher>(), nullptr);
    EXPECT_EQ(job_abort::installed(), aborted);
    EXPECT_NE(services::installed().database, before_services_.database);
    EXPECT_NE(audio_synth::voice_file_access(), before_voice_files_);
    EXPECT_EQ(fsutil::temp_dir_setting(), dir_ + "/job");
    EXPECT_EQ(hw_encode::current_encoder(), std::nullopt);
    EXPECT_EQ(tools::get_ffmpeg_runner().target<TaggedRunner>(), nullptr);
  }

  void expect_as_before(const std::optional<std::string>& variable, std::optional<int> clip_workers) {
    EXPECT_EQ(environment_value(kParallelClipsVar), variable);
    EXPECT_EQ(timeline_render::job_clip_workers(), clip_workers);
    EXPECT_EQ(disposition(SIGINT), SIG_DFL);
    EXPECT_EQ(disposition(SIGTERM), SIG_DFL);
    EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
    // The slots hand out copies: the copy is kept while the pointer into it is read.
    const process::Launcher launcher_now = process::get_launcher();
    const TaggedLauncher* launcher = launcher_now.target<TaggedLauncher>();
    ASSERT_NE(launcher, nullptr);
    EXPECT_EQ(launcher->tag, 1);
    EXPECT_EQ(job_abort::installed(), before_flag_);
    const services::Installed now = services::installed();
    EXPECT_EQ(now.database, before_services_.database);
    EXPECT_EQ(now.object_storage, before_services_.object_storage);
    EXPECT_EQ(now.asset_library, before_services_.asset_library);
    EXPECT_EQ(now.output_storage, before_services_.output_storage);
    EXPECT_EQ(now.generator_resolver, before_services_.generator_resolver);
    EXPECT_EQ(now.segment_cache, before_services_.segment_cache);
    EXPECT_EQ(audio_synth::voice_file_access(), before_voice_files_);
    EXPECT_EQ(fsutil::temp_dir_setting(), dir_ + "/before-tmp");
    EXPECT_EQ(hw_encode::current_encoder(), std::string(hw_encode::ENCODERS[0].name));
    const tools::FfmpegRunner runner_now = tools::get_ffmpeg_runner();
    const TaggedRunner* runner = runner_now.target<TaggedRunner>();
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->tag, 1);
  }

  std::string dir_;
  std::shared_ptr<std::atomic<bool>> before_flag_ = std::make_shared<std::atomic<bool>>(false);
  services::Installed before_services_;
  audio_synth::VoiceFileAccess before_voice_files_;
  // The detection is asked for but probes nothing: no hardware encoder is needed for the slot to change.
  ScopedEnv no_probes_{"KOVTAN_ENGINE_HW_ENCODE", "0"};
};

TEST_F(JobScopeTest, EverySlotIsPutBackOnEveryWayOut) {
  struct Case {
    const char* name;
    bool job_throws;
    std::optional<std::string> parallel_clips;  // the variable before the job
    std::optional<int> clip_workers;            // the count an earlier job left, if any
  };
  const Case cases[] = {
      {"a job that returns, variable unset", false, std::nullopt, std::nullopt},
      {"a job that returns, variable set", false, "7", std::nullopt},
      {"a job that throws, variable unset", true, std::nullopt, 5},
      {"a job that throws, variable set", true, "7", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv variable(kParallelClipsVar, c.parallel_clips);
    timeline_render::set_job_clip_workers(c.clip_workers);
    try {
      JobScope scope;
      InterruptionGuard interruption([] {});
      install_everything(scope, c.parallel_clips);
      if (c.job_throws) throw std::runtime_error("the job failed");
    } catch (const std::runtime_error&) {
    }
    expect_as_before(c.parallel_clips, c.clip_workers);
  }
}

}  // namespace
}  // namespace kovtan::engine_main
