// The track job driver. Every process-wide change (made through the job's scope) and the work folder are
// undone on every way out; an abort is reported once, as `aborted`, and wins over any failure it causes.
#include "engine/cmd_track.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "camera_solve/solve_job.h"
#include "capsule/media_store.h"
#include "common/clock.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "common/json_text.h"
#include "common/models.h"
#include "common/pycompat.h"
#include "engine/engine_main.h"
#include "engine/interruption.h"
#include "engine/job_outcome.h"
#include "engine/job_scope.h"
#include "engine/job_steps.h"
#include "engine/job_support.h"
#include "tracking/track_and_fit.h"

namespace kovtan::track_cmd {

Json completion_body(const Json& result, double elapsed_s) {
  return Json{{"result", result}, {"seconds", pycompat::py_round(elapsed_s, 2)}};
}

double solve_pct(double fraction) {
  double v = fraction * 100.0;
  if (v > 99.0) v = 99.0;
  if (v < 0.0) v = 0.0;
  return pycompat::py_round(v, 1);
}

}  // namespace kovtan::track_cmd

namespace kovtan::engine_main {
namespace {

namespace fs = std::filesystem;
using track_cmd::ENDED;

constexpr const char* kWorkDirPrefix = "kovtan-track-";
constexpr const char* kTrackCancelled = "Tracking cancelled";
constexpr const char* kSolveCancelled = "Solve cancelled";
constexpr double kPostTimeoutS = 60;

struct TrackInputs {
  Json capsule;
  std::string track_id;
  Json spec;
  SourceAsset source;
};

// The request and its capsule: every failure here is the invalid_capsule error, with nothing posted.
TrackInputs read_track(EngineContext& em, const Json& request) {
  TrackInputs job;
  job.capsule = read_job(request, em._trusted_verify_keys(), {"track", "capsule is not for a tracking job"});
  const Json& track = required(job.capsule, "track");
  const Json& track_id = required(track, "track_id");
  if (track_id.is_structured()) throw Error("the track_id is not a value");
  job.track_id = json_text::value_text(track_id);
  job.spec = required(track, "spec");
  if (!job.spec.is_object()) throw Error("the track spec is not an object");
  job.source = source_asset(job.capsule, track);
  return job;
}

// A model the install may go without: its bytes when its file is there, nothing when it is not.
std::optional<std::string> optional_model(const std::string& model_id) {
  if (!models::model_present(model_id)) return std::nullopt;
  return models::read_model_bytes(models::model_path(model_id));
}

// One track job from its session onwards: the heartbeat, the media, the tracking or solve, the result post
// and the clean-up.
class TrackJob {
 public:
  TrackJob(JobScope& scope, EngineContext& em, const Json& request, const TrackInputs& in, ServerSession& session,
           std::string work_dir, double started_s)
      : scope_(scope), em_(em), request_(request), in_(in), session_(session), work_dir_(std::move(work_dir)),
        started_s_(started_s),
        outcome_(em, session, aborted_,
                 {.job = "tracking", .failure_code = "track_failed", .cancelled = kTrackCancelled}) {
    if (const Json* cache = given(request, "cache_dir")) cache_dir_ = json_text::value_text(*cache);
  }

  int run() {
    // Declared first, so it is given up last: an interruption's clean-up under way finishes first.
    InterruptionGuard interruption([this] { interrupted(); });
    return run_guarded([this] { return track(); },
                       [this](const std::string& type, const std::string& message) {
                         return outcome_.escaped(type, message);
                       },
                       [this] { cleanup(); });
  }

 private:
  int track();
  int camera_solve(const std::string& source);
  int post(const char* endpoint, const Json& body, const char* rejected, const char* offline, Json* reply);
  void on_event(const std::string& name, const Json& data);
  void cleanup() noexcept { end_job(em_, session_, work_dir_); }
  void interrupted() noexcept { interrupt_job(em_, session_, *aborted_, work_dir_); }
  bool should_stop() const { return aborted_->load(); }

  JobScope& scope_;
  EngineContext& em_;
  const Json& request_;
  const TrackInputs& in_;
  ServerSession& session_;
  const std::string work_dir_;
  const double started_s_;
  std::optional<std::string> cache_dir_;
  std::shared_ptr<std::atomic<bool>> aborted_ = std::make_shared<std::atomic<bool>>(false);
  const JobOutcome outcome_;
};

int TrackJob::track() {
  const auto media =
      start_media_job(scope_, em_, session_, in_.capsule, request_, work_dir_, cache_dir_, aborted_);

  const reacquire::DetectorSet detectors =
      trackjob::load_detectors(optional_model("person_detector"), models::model_path("person_detector"));

  const long long need = source_download_bytes(*media, in_.source);
  if (std::optional<std::string> short_of = em_.check_disk_space({{cache_dir_.value_or(work_dir_), need}})) {
    return outcome_.fail_unless_aborted("disk_full", reworded_disk_message(*short_of, "tracking this clip"));
  }
  session_.set_message("Preparing");
  em_.emit("status", Json{{"phase", "preparing"}, {"message", "Getting the clip ready"}});
  const std::string source = media->local_path(in_.source.storage_key, in_.source.stored_path);

  if (in_.spec.contains("job") && in_.spec.at("job") == "camera_solve") return camera_solve(source);

  session_.set_message("Tracking");
  em_.emit("status", Json{{"phase", "tracking"}, {"message", "Tracking on this computer"}});
  Json result;
  try {
    result = trackjob::run_and_fit(
        source, in_.spec, [this](const std::string& n, const Json& d) { on_event(n, d); }, &detectors,
        [this] { return should_stop(); });
  } catch (const TrackError& e) {
    return outcome_.fail_unless_aborted("track_failed", e.what());
  }
  if (outcome_.aborted()) return outcome_.aborted_exit();
  session_.set_message("Finishing");
  session_.stop();
  const Json body = track_cmd::completion_body(result, clock().monotonic_s() - started_s_);
  Json reply;
  if (int code = post("track-complete", body, "Kovtan couldn't save this track",
                      "Couldn't reach Kovtan to save the track \u2014 check your connection and try again", &reply);
      code != em_.EXIT_OK) {
    return code;
  }
  em_.emit("done", Json{{"track_id", in_.track_id}, {"status", reply.is_object() && reply.contains("status") ? reply["status"] : Json()}});
  return em_.EXIT_OK;
}

int TrackJob::camera_solve(const std::string& source) {
  session_.set_message("Solving the camera");
  em_.emit("status", Json{{"phase", "tracking"}, {"message", "Solving the camera on this computer"}});
  Json result;
  try {
    result = camsolve::run_solve_job(
        source, in_.spec,
        [this](double fraction) {
          const double pct = track_cmd::solve_pct(fraction);
          session_.set_percent(pct);
          em_.emit("progress", Json{{"pct", pct}});
        },
        [this] { return should_stop(); });
  } catch (const TrackError& e) {
    return outcome_.fail_unless_aborted("solve_failed", e.what(), kSolveCancelled);
  }
  if (outcome_.aborted()) return outcome_.aborted_exit(kSolveCancelled);
  session_.set_message("Finishing");
  session_.stop();
  const Json body = track_cmd::completion_body(result, clock().monotonic_s() - started_s_);
  if (int code = post("solve-complete", body, "Kovtan couldn't save this camera solve",
                      "Couldn't reach Kovtan to save the camera solve \u2014 check your connection and try again",
                      nullptr);
      code != em_.EXIT_OK) {
    return code;
  }
  em_.emit("done", Json{{"track_id", in_.track_id}, {"status", "done"}});
  return em_.EXIT_OK;
}

// The completion post, with retries (post_with_retries). A refusal for an ended ticket (401, 410) says the
// session ended; any other refusal says the service would not save the result.
int TrackJob::post(const char* endpoint, const Json& body, const char* rejected, const char* offline, Json* reply) {
  const PostOutcome posted = post_with_retries([&] {
    Json answer = session_._post(endpoint, body, kPostTimeoutS);
    if (reply) *reply = std::move(answer);
  });
  if (posted.posted) return em_.EXIT_OK;
  if (posted.refused_status == 401 || posted.refused_status == 410) {
    em_.emit_error("session_ended", ENDED);
  } else if (posted.refused_status != 0) {
    em_.emit_error("rejected", rejected);
  } else {
    em_.emit_error("offline", offline);
  }
  return em_.EXIT_ERROR;
}

void TrackJob::on_event(const std::string& name, const Json& data) {
  if (name == "progress") {
    Json pct;
    if (data.contains("overall_pct")) {
      pct = data.at("overall_pct");
    } else if (data.contains("pct")) {
      pct = data.at("pct");
    }
    session_.set_percent(pct);
    em_.emit("progress", Json{{"pct", pct}});
  } else if (name == "segment_done") {
    em_.emit("segment", Json{{"segment", data.at("segment")}});
  } else if (name == "point" || name == "lost" || name == "reacquired") {
    em_.emit(name, data);
  }
}

}  // namespace

int cmd_track(EngineContext& em, const Json& request) {
  JobScope scope;  // every process-wide slot goes back to what it was, on every way out
  const double started_s = clock().monotonic_s();
  TrackInputs in;
  try {
    in = read_track(em, request);
  } catch (const std::exception& e) {
    em.emit_error("invalid_capsule", e.what());
    return em.EXIT_ERROR;
  }
  std::unique_ptr<ServerSession> session;
  try {
    if (std::optional<std::string> missing = missing_session_key(in.capsule)) throw Error(*missing);
    session = em.ServerSession(in.capsule, nullptr, ENDED, track_cmd::LOST_CONNECTION);
  } catch (const std::exception& e) {
    em.emit_error("invalid_capsule", e.what());
    return em.EXIT_ERROR;
  }
  if (!em._connect(*session, ENDED, track_cmd::OFFLINE)) return em.EXIT_ERROR;
  const std::optional<std::string> work_dir =
      make_job_work_dir(em, request, *session, kWorkDirPrefix, "this tracking job", "track_failed");
  if (!work_dir) return em.EXIT_ERROR;
  TrackJob job(scope, em, request, in, *session, *work_dir, started_s);
  return job.run();
}

}  // namespace kovtan::engine_main
