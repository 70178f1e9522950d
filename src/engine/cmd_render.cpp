#include "engine/cmd_render.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "capsule/asset_doc.h"
#include "capsule/evict_cache.h"
#include "common/clock.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "common/json_text.h"
#include "common/process.h"
#include "common/pycompat.h"
#include "engine/checks.h"
#include "engine/child_tracking.h"
#include "engine/engine_main.h"
#include "engine/events.h"
#include "engine/interruption.h"
#include "engine/job_outcome.h"
#include "engine/job_scope.h"
#include "engine/job_steps.h"
#include "engine/job_support.h"
#include "engine/server_session.h"
#include "media_tools/hw_encode.h"
#include "render/render_timeline.h"
#include "timeline/errors.h"
#include "timeline/records.h"

namespace kovtan::engine_main {
namespace {
namespace fs = std::filesystem;

constexpr const char* kConnectOffline = "Local rendering needs an internet connection";
constexpr const char* kAbortedFallback = "Render aborted";
constexpr const char* kRenderFailedFallback = "Render failed";
constexpr const char* kWorkDirPrefix = "kovtan-render-";
// Room the work folder needs beyond three outputs' worth: segments, the joined track and the audio mix.
constexpr long long kWorkDirSlackBytes = GB / 2;

// The request's output path: an absolute path, or the bad_request event.
std::optional<std::string> checked_output_path(const Json& request) {
  const Json* path = given(request, "output_path");
  if (path && path->is_string() && path->get<std::string>().front() == '/') {
    // The file system would cut the name at a NUL: the job would deliver to a path it does not report.
    if (path->get<std::string>().find('\0') == std::string::npos) return path->get<std::string>();
    engine::emit_error("bad_request", "output_path must not contain a NUL character");
    return std::nullopt;
  }
  engine::emit_error("bad_request", "output_path must be an absolute path");
  return std::nullopt;
}

// The request's capsule, opened and verified, or the invalid_capsule event.
std::optional<Json> open_render_capsule(const Json& request) {
  try {
    return read_job(request, _trusted_verify_keys(), {"render", "capsule is not for a render", true});
  } catch (const CapsuleError& e) {
    engine::emit_error("invalid_capsule", e.what());
    return std::nullopt;
  }
}

// The job's session with the service, or the invalid_capsule event when the capsule cannot carry one.
std::unique_ptr<ServerSession> make_session(const Json& capsule) {
  if (std::optional<std::string> missing = missing_session_key(capsule)) {
    engine::emit_error("invalid_capsule", *missing);
    return nullptr;
  }
  try {
    return std::make_unique<ServerSession>(capsule, MediaUrls{});
  } catch (const Error& e) {
    engine::emit_error("invalid_capsule", e.what());
    return nullptr;
  }
}

long long whole_number(const Json& v, const char* what) {
  std::optional<long long> n = pycompat::to_int(v);
  if (!n) throw Error(std::string("the timeline's ") + what + " is not a number");
  return *n;
}

double real_number(const Json& v, const char* what) {
  std::optional<double> x = pycompat::to_float(v);
  if (!x) throw Error(std::string("the timeline's ") + what + " is not a number");
  return *x;
}

// One render job from its session onwards: the job's process-wide state, the disk check, the timeline's
// render, the delivery to the output path, the completion post and the clean-up.
class RenderJob {
 public:
  RenderJob(JobScope& scope, const Json& request, const Json& capsule, std::string output_path,
            long long cache_max_bytes, double started_s, ServerSession& session, std::string work_dir)
      : scope_(scope),
        request_(request),
        capsule_(capsule),
        output_path_(std::move(output_path)),
        cache_max_bytes_(cache_max_bytes),
        started_s_(started_s),
        session_(session),
        work_dir_(std::move(work_dir)),
        outcome_(em(), session, aborted_,
                 {.job = "render", .failure_code = "render_failed", .cancelled = kAbortedFallback}) {
    if (const Json* dir = given(request, "cache_dir")) cache_dir_ = json_text::value_text(*dir);
  }

  int run() {
    // Declared first, so it is given up last: an interruption's clean-up under way finishes (and ends the
    // process) before this thread could report anything more.
    InterruptionGuard interruption(
        [this] { interrupt_job(em(), session_, *aborted_, work_dir_, &part_); });
    return run_guarded([this] { return render(); },
                       [this](const std::string& type, const std::string& message) {
                         return outcome_.escaped(type, message);
                       },
                       [this] { cleanup(); });
  }

 private:
  int render();
  void install_job_state();
  std::optional<std::string> disk_shortage(const timeline::Timeline& tl, const capsule_runtime::MediaStore& media);
  void deliver(const std::string& produced);
  void cleanup() noexcept;

  JobScope& scope_;
  const Json& request_;
  const Json& capsule_;
  const std::string output_path_;
  const long long cache_max_bytes_;
  const double started_s_;
  ServerSession& session_;
  const std::string work_dir_;
  std::optional<std::string> cache_dir_;
  // Shared with the heartbeat's abort and the process-wide ffmpeg runner's retry predicate.
  std::shared_ptr<std::atomic<bool>> aborted_ = std::make_shared<std::atomic<bool>>(false);
  const JobOutcome outcome_;
  std::shared_ptr<capsule_runtime::MediaStore> media_;
  bool detecting_ = false;  // the hardware encoders are being probed in the background
  std::optional<std::string> gpu_encoder_;
  DeliveryPart part_;
};

// Everything the pipeline relies on, process-wide: child tracking, the abort flag, the services the render
// reaches, the work folder and the encoder choice, each put back by the job scope.
void RenderJob::install_job_state() {
  // Media tools started anywhere in the pipeline read only what they were named, and take filter graphs of
  // any length.
  scope_.track_children(tracked_launcher(), aborted_);
  const capsule_runtime::KeyMap local_files = _local_files(request_);
  media_ = scope_.install_services(capsule_, work_dir_, cache_dir_, local_files);
  session_.attach_media(refresh_urls(media_));
  // Voice cues of audio-cue layers may read only this job's own files.
  scope_.allow_voice_files({work_dir_, media_->media_dir()}, local_files);
  // Set before the heartbeat thread exists, so no thread ever sees the folder change.
  scope_.set_temp_dir(work_dir_);
  scope_.install_abort_flag(aborted_);
  start_heartbeat(em(), session_, aborted_);
  const Json* hardware = given(request_, "hardware_encode");
  if (!request_.contains("hardware_encode") || hardware) {
    // Probed beside the render's downloads and source probes; its encodes wait for the choice.
    scope_.start_encoder_detection();
    detecting_ = true;
  }
  std::shared_ptr<std::atomic<bool>> aborted = aborted_;
  scope_.retry_failed_hardware_encodes_on_cpu([aborted] { return !aborted->load(); });
}

// Whether the disk holding the work folder has room for the downloads, the segments and the output: the
// shortage in words, or nothing.
std::optional<std::string> RenderJob::disk_shortage(const timeline::Timeline& tl,
                                                    const capsule_runtime::MediaStore& media) {
  const long long to_download = _download_need(capsule_, media);
  // A rate beyond what a render makes is refused by the render in words; sizing the output by it would
  // turn that refusal into a disk shortage on any disk smaller than the absurd estimate.
  const long long out_estimate =
      estimate_output_bytes(tl.duration_s(), whole_number(tl.width, "width"), whole_number(tl.height, "height"),
                            std::min(real_number(tl.fps, "fps"), timeline_render::kMaxRenderFps));
  return check_disk_space({
      {cache_dir_.value_or(work_dir_), to_download},
      {work_dir_, saturating_add(saturating_add(out_estimate, out_estimate),
                                 saturating_add(out_estimate, kWorkDirSlackBytes))},
      {output_path_, out_estimate},
  });
}

int RenderJob::render() {
  install_job_state();

  if (!capsule_.contains("timeline")) throw timeline::MissingKeyError("'timeline'");
  std::optional<timeline::Timeline> tl = timeline::Timeline::from_doc(capsule_.at("timeline"));
  if (!tl) throw Error("the capsule's timeline is null");

  if (std::optional<std::string> shortage = disk_shortage(*tl, *media_)) return outcome_.fail("disk_full", *shortage);

  session_.set_message("Rendering");
  const std::string tmp_output = (fs::path(work_dir_) / "output.mp4").string();
  const Json quality = capsule_.contains("quality") ? capsule_.at("quality") : Json(nullptr);
  auto render = [&] { return timeline_render::render_timeline(*tl, tmp_output, quality); };
  // While the encoders are probed the render already resolves, downloads and probes its sources; the event
  // naming the encoder still comes first, once the choice is made. (The future's destructor waits for the
  // render on every way out.)
  std::future<timeline_render::RenderResult> started;
  if (detecting_) {
    started = std::async(std::launch::async, render);
    gpu_encoder_ = hw_encode::await_detect();
  }
  engine::emit("status", Json{{"phase", "rendering"},
                              {"message", "Rendering on this computer"},
                              {"encoder", gpu_encoder_.value_or("libx264")}});
  const timeline_render::RenderResult result = started.valid() ? started.get() : render();

  if (outcome_.aborted()) return outcome_.aborted_exit();

  std::string produced;
  if (result.contains("output_path") && result.at("output_path").is_string()) {
    produced = result.at("output_path").get<std::string>();
  }
  std::error_code ec;
  if (!result.success() || produced.empty() || !fs::exists(produced, ec)) {
    std::string text = result.error().value_or("");
    if (text.empty()) text = kRenderFailedFallback;
    return outcome_.fail("render_failed", text);
  }

  session_.set_message("Finishing");
  const std::string digest = _sha256_file(produced);
  const long long size = static_cast<long long>(fs::file_size(produced));
  deliver(produced);
  session_.stop();
  try {
    session_.complete(digest, size, clock().monotonic_s() - started_s_);
  } catch (...) {
    // The file is delivered; the service learns of it from the next job or from the user.
  }
  engine::emit("done", Json{{"output_path", output_path_}, {"sha256", digest}, {"bytes", size}});
  return EXIT_OK;
}

// Delivery: the target only ever holds its old bytes or the whole new file of one job, nothing planted at
// the target is written through, and another job delivering to the same path is never touched.
void RenderJob::deliver(const std::string& produced) {
  const fs::path target(output_path_);
  fs::create_directories(target.parent_path());
  try {
    part_.deliver(produced, output_path_);
  } catch (const fsutil::FinalRenameError& e) {
    // A whole render under a name nobody asked for only fills the user's folder: the part file is gone.
    throw Error("Couldn't move the finished render to " + output_path_ + " (" + std::strerror(e.code()) + ")");
  }
}

// The job's scope puts the process-wide slots back after this.
void RenderJob::cleanup() noexcept {
  end_job(em(), session_, work_dir_);
  if (cache_dir_) {
    try {
      capsule_runtime::evict_cache(*cache_dir_, cache_max_bytes_, CACHE_MIN_FREE_BYTES);
    } catch (...) {
      // A cache that cannot be trimmed now is trimmed after the next render.
    }
  }
}

}  // namespace

long long _cache_max_bytes(const Json& request) {
  const Json* limit = given(request, "cache_max_bytes");
  if (!limit) return 20 * GB;
  std::optional<long long> n = pycompat::to_int(*limit);
  if (!n) throw Error("cache_max_bytes must be a whole number of bytes, not " + json::dumps(*limit));
  return *n;
}

long long _download_need(const Json& capsule, const capsule_runtime::MediaStore& media) {
  long long need = 0;
  const Json* docs = given(capsule, "docs");
  if (!docs || !docs->is_object()) return 0;
  for (const auto& [collection_name, collection] : docs->items()) {
    if (!collection.is_object()) continue;
    for (const auto& [doc_id, raw] : collection.items()) {
      if (!raw.is_object()) continue;
      const capsule_runtime::AssetDoc doc(raw);
      const std::string key = doc.storage_key();
      if (key.empty()) continue;
      std::optional<std::string> stored_path;
      if (!doc.stored_path().empty()) stored_path = doc.stored_path();
      if (media.is_cached(key, stored_path) || media.has_local_candidate(key)) continue;
      need = saturating_add(need, doc.size_bytes());
    }
  }
  return need;
}

int cmd_render(const Json& request) {
  JobScope scope;  // every process-wide slot goes back to what it was, on every way out
  const double started_s = clock().monotonic_s();
  std::optional<std::string> output_path = checked_output_path(request);
  if (!output_path) return EXIT_ERROR;
  std::optional<Json> capsule = open_render_capsule(request);
  if (!capsule) return EXIT_ERROR;

  // Published while the job's thread is the process's only thread, before the session's connection.
  scope.publish_parallel_clip_encodes(parallel_clip_encodes());
  std::unique_ptr<ServerSession> session = make_session(*capsule);
  if (!session) return EXIT_ERROR;
  if (!_connect(*session, RENDER_ENDED, kConnectOffline)) return EXIT_ERROR;

  // Read before the work folder exists: a limit that is not a number of bytes ends the job unhandled, and
  // must not leave a folder behind.
  const long long cache_max_bytes = _cache_max_bytes(request);
  std::optional<std::string> work_dir =
      make_job_work_dir(em(), request, *session, kWorkDirPrefix, "this render", "render_failed");
  if (!work_dir) return EXIT_ERROR;
  RenderJob job(scope, request, *capsule, *output_path, cache_max_bytes, started_s, *session, *work_dir);
  return job.run();
}

}  // namespace kovtan::engine_main
