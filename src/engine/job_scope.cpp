#include "engine/job_scope.h"

#include <utility>

#include "capsule/capsule_runtime.h"
#include "common/fsutil.h"
#include "common/job_abort.h"
#include "engine/job_support.h"
#include "media_tools/child_guard.h"
#include "media_tools/hw_encode.h"
#include "render/base_pass.h"

namespace kovtan::engine_main {
namespace {

constexpr int kJobSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

JobScope::JobScope()
    : launcher_(process::get_launcher()),
      abort_flag_(job_abort::installed()),
      services_(services::installed()),
      voice_files_(audio_synth::voice_file_access()),
      temp_dir_(fsutil::temp_dir_setting()),
      encoder_(hw_encode::current_encoder()),
      ffmpeg_runner_(tools::get_ffmpeg_runner()),
      clip_workers_(timeline_render::job_clip_workers()) {
  for (std::size_t i = 0; i < signal_actions_.size(); ++i) ::sigaction(kJobSignals[i], nullptr, &signal_actions_[i]);
}

JobScope::~JobScope() {
  // The encoder choice first: it waits for probes under way, which start their children through the
  // launcher and may still find the job's one.
  hw_encode::choose(encoder_);
  tools::set_ffmpeg_runner(ffmpeg_runner_);
  services::reinstall(services_);
  audio_synth::restore_voice_file_access(voice_files_);
  fsutil::set_temp_dir(temp_dir_);
  job_abort::install(abort_flag_);
  process::set_launcher(launcher_);
  timeline_render::set_job_clip_workers(clip_workers_);
  for (std::size_t i = 0; i < signal_actions_.size(); ++i) ::sigaction(kJobSignals[i], &signal_actions_[i], nullptr);
}

void JobScope::publish_parallel_clip_encodes(int clips) { timeline_render::set_job_clip_workers(clips); }

void JobScope::track_children(process::Launcher tracked, std::shared_ptr<std::atomic<bool>> aborted) {
  process::set_launcher(tools::guarded_launcher(abortable_launcher(std::move(tracked), std::move(aborted))));
}

void JobScope::install_abort_flag(std::shared_ptr<const std::atomic<bool>> aborted) {
  job_abort::install(std::move(aborted));
}

std::shared_ptr<capsule_runtime::MediaStore> JobScope::install_services(const Json& capsule,
                                                                        const std::string& work_dir,
                                                                        const std::optional<std::string>& cache_dir,
                                                                        const capsule_runtime::KeyMap& local_files) {
  return capsule_runtime::install(capsule, work_dir, cache_dir, local_files);
}

void JobScope::allow_voice_files(const std::vector<std::string>& folders,
                                 const std::map<std::string, std::string>& local_files) {
  audio_synth::allow_voice_files(folders, local_files);
}

void JobScope::set_temp_dir(const std::string& path) { fsutil::set_temp_dir(path); }

void JobScope::start_encoder_detection() { hw_encode::start_detect(); }

void JobScope::retry_failed_hardware_encodes_on_cpu(std::function<bool()> should_retry) {
  tools::set_ffmpeg_runner(hw_encode::with_cpu_retry(tools::get_ffmpeg_runner(), std::move(should_retry)));
}

}  // namespace kovtan::engine_main
