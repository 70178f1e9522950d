// The process-wide state of one job. A job changes slots that every part of the process reads: the launcher
// every child starts through, the abort flag that waits on the outside world ask, the services, which voice
// files may be read, the temporary folder, the hardware encoder choice, the ffmpeg runner, the render's clip
// worker count and what SIGINT, SIGTERM and SIGHUP do. A JobScope remembers every one of these slots when it
// is made, the job installs its values through it, and its end puts every slot back to exactly what it
// remembered, on every way out (a return or an exception), so that a job after it in the same process
// starts clean. No slot is the environment: a job never writes it.
// Thread-safety: made, used and ended on the job's thread. It is made before the job's session and ends
// after it, so the heartbeat thread is joined (ServerSession's destructor) before any slot is put back; the
// encoder probes are awaited first thing in the destructor.
#pragma once

#include <signal.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/voice_file.h"
#include "capsule/media_store.h"
#include "common/json.h"
#include "common/process.h"
#include "common/services.h"
#include "media_tools/ffmpeg_runner.h"

namespace kovtan::engine_main {

class JobScope {
 public:
  JobScope();
  ~JobScope();
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;

  // How many clips the render pipeline encodes at once (timeline_render::set_job_clip_workers), in place
  // of any KOVTAN_RENDER_PARALLEL_CLIPS the process was given.
  void publish_parallel_clip_encodes(int clips);
  // `tracked` (the job's tracking launcher) becomes the launcher, made abortable by `aborted` and guarded:
  // children read only what they were named, and a child started after the abort dies at once.
  void track_children(process::Launcher tracked, std::shared_ptr<std::atomic<bool>> aborted);
  // `aborted` becomes the flag that waits on the outside world ask (job_abort::requested).
  void install_abort_flag(std::shared_ptr<const std::atomic<bool>> aborted);
  // The capsule-backed services of an offline render (capsule_runtime::install); returns the job's store.
  std::shared_ptr<capsule_runtime::MediaStore> install_services(const Json& capsule, const std::string& work_dir,
                                                                const std::optional<std::string>& cache_dir,
                                                                const capsule_runtime::KeyMap& local_files);
  // The folders and the user's own copies that voice cues may read (audio_synth::allow_voice_files).
  void allow_voice_files(const std::vector<std::string>& folders, const std::map<std::string, std::string>& local_files);
  // The process's temporary folder (fsutil::set_temp_dir). Before any other thread exists, so that none
  // ever sees the folder change.
  void set_temp_dir(const std::string& path);
  // Starts probing the hardware encoders in the background (hw_encode::start_detect).
  void start_encoder_detection();
  // The ffmpeg runner becomes the present one wrapped in hw_encode::with_cpu_retry(should_retry).
  void retry_failed_hardware_encodes_on_cpu(std::function<bool()> should_retry);

 private:
  process::Launcher launcher_;
  std::shared_ptr<const std::atomic<bool>> abort_flag_;
  services::Installed services_;
  audio_synth::VoiceFileAccess voice_files_;
  std::string temp_dir_;
  std::optional<std::string> encoder_;
  tools::FfmpegRunner ffmpeg_runner_;
  std::optional<int> clip_workers_;
  // SIGINT, SIGTERM, SIGHUP, in that order: the interruption guard of a job replaces them.
  std::array<struct sigaction, 3> signal_actions_{};
};

}  // namespace kovtan::engine_main
