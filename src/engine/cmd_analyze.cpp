// The analyze job driver: reads the job from its capsule, finds the user's copy of the asset, keeps the
// job's session with the service, transcribes the file on this computer, decides the verdict, posts it to
// analysis-complete (retrying a service that is briefly unavailable) and reports the course as events.
// Every process-wide change is undone on every way out; nothing is written to disk.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "common/models.h"
#include "common/pycompat.h"
#include "engine/cmd_analyze.h"
#include "engine/engine_main.h"
#include "engine/interruption.h"
#include "engine/job_outcome.h"
#include "engine/job_scope.h"
#include "engine/job_steps.h"
#include "engine/job_support.h"
#include "speech/audio_decode.h"
#include "speech/decode_check.h"
#include "speech/model_files.h"
#include "speech/recognizer.h"
#include "speech/transcription.h"

namespace kovtan::engine_main {
namespace {

namespace fs = std::filesystem;
using analyze_cmd::ENDED;

constexpr const char* kAbortedFallback = "Analysis cancelled";
constexpr const char* kFileChanged = "The file changed while it was being analyzed";
constexpr const char* kPostOffline = "Couldn't reach Kovtan to save the transcript";
constexpr double kPostTimeoutS = 60;

// What the job reads of its request and capsule.
struct AnalyzeSpec {
  Json capsule;
  std::string asset_id;
  Json thresholds = Json::object();
  double max_duration_s = analyze_cmd::DEFAULT_MAX_DURATION_S;
  capsule_runtime::KeyMap local_files;
};

// The request and its capsule: any failure here is the invalid_capsule error, with nothing posted.
AnalyzeSpec read_analysis(EngineContext& em, const Json& request) {
  AnalyzeSpec job;
  job.capsule = read_job(request, em._trusted_verify_keys(), {"analyze", "capsule is not for an analysis"});
  const Json& spec = required(job.capsule, "analyze");
  if (!spec.is_object()) throw Error("the capsule's analyze section is not an object");
  const Json& asset_id = required(spec, "asset_id");
  if (asset_id.is_structured() || asset_id.is_null()) throw Error("the analysis asset_id is not a value");
  job.asset_id = json_text::value_text(asset_id);
  if (spec.contains("thresholds") && !pycompat::reads_as_false(spec.at("thresholds"))) {
    if (!spec.at("thresholds").is_object()) throw Error("the analysis thresholds are not an object");
    job.thresholds = spec.at("thresholds");
  }
  if (spec.contains("max_duration_s") && !pycompat::reads_as_false(spec.at("max_duration_s"))) {
    const Json& limit = spec.at("max_duration_s");
    if (!limit.is_number()) throw Error("the analysis max_duration_s is not a number");
    job.max_duration_s = limit.get<double>();
  }
  // A local_files value that is no map is a malformed request field, refused here like the others.
  job.local_files = _local_files(request);
  return job;
}

// The user's own copy of the asset, when it is a file on this computer: it saves the download.
std::optional<std::string> local_copy(const capsule_runtime::KeyMap& files, const std::string& asset_id) {
  auto it = files.find(asset_id);
  if (it == files.end() || it->second.empty()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(it->second, ec)) return std::nullopt;
  return it->second;
}

// The record that stands for a file over the duration limit: nothing transcribed.
Json over_long_result(size_t samples) {
  speech::TranscriptionResult r;
  r.has_audio = true;
  r.duration_s = pycompat::py_round(static_cast<double>(samples) / speech::SAMPLE_RATE, 2);
  return r.to_json();
}

// One analysis from its session onwards: the heartbeat, the media, the transcription, the result post and
// the clean-up.
class AnalyzeJob {
 public:
  AnalyzeJob(JobScope& scope, EngineContext& em, const AnalyzeSpec& spec, std::string path, ServerSession& session,
             double started_s)
      : scope_(scope), em_(em), spec_(spec), path_(std::move(path)), session_(session), started_s_(started_s),
        outcome_(em, session, aborted_,
                 {.job = "analysis", .failure_code = "analysis_failed", .cancelled = kAbortedFallback}) {}

  int run() {
    // Declared first, so it is given up last: an interruption's clean-up under way finishes first.
    InterruptionGuard interruption([this] { interrupt_job(em_, session_, *aborted_, ""); });
    return run_guarded([this] { return analyze(); },
                       [this](const std::string& type, const std::string& message) {
                         return outcome_.escaped(type, message, {path_});
                       },
                       [this] { cleanup(); });
  }

 private:
  int analyze();
  int post(const Json& body);
  void on_progress(double fraction);
  void cleanup() noexcept;

  JobScope& scope_;
  EngineContext& em_;
  const AnalyzeSpec& spec_;
  const std::string path_;
  ServerSession& session_;
  const double started_s_;
  std::shared_ptr<std::atomic<bool>> aborted_ = std::make_shared<std::atomic<bool>>(false);
  const JobOutcome outcome_;
  analyze_cmd::ProgressThrottle progress_;
};

int AnalyzeJob::analyze() {
  // The decoder and the probe read only the file they were named, and die with the job.
  scope_.track_children(em_.TrackedPopen, aborted_);
  start_heartbeat(em_, session_, aborted_);
  std::shared_ptr<std::atomic<bool>> aborted = aborted_;

  std::string model, tokens;
  try {
    model = speech::read_model_file("speech_en");
    tokens = speech::read_model_file("speech_en_tokens");
  } catch (const speech::ModelNotInstalled& e) {
    return outcome_.fail("not_installed", e.what());
  }
  const speech::Recognizer recognizer(model, tokens, speech::inference_threads(), models::model_path("speech_en"));
  model.clear();
  model.shrink_to_fit();

  session_.set_message("Reading audio");
  em_.emit("status", Json{{"phase", "preparing"}, {"message", "Reading the audio"}});
  const std::string file_md5 = analyze_cmd::_md5_file(path_);
  const long long file_bytes = static_cast<long long>(fs::file_size(path_));

  const double decode_limit_s = spec_.max_duration_s + 1.0;
  const speech::AudioProbe probe = speech::probe_audio(path_);
  const speech::DecodedAudio decoded = speech::decode_audio(path_, decode_limit_s);
  if (outcome_.aborted()) return outcome_.aborted_exit();
  if (std::optional<std::string> bad = speech::decode_failure(decoded, probe, decode_limit_s)) {
    // ffmpeg's own words stay in this computer's log; the user and the service get the sentence.
    std::fprintf(stderr, "kovtan-engine: audio decode of the analysed file: %s\n", decoded.stderr_tail.c_str());
    std::fflush(stderr);
    return outcome_.fail("analysis_failed", *bad);
  }

  Json result;
  std::string verdict;
  const bool too_long = static_cast<double>(decoded.samples.size()) / speech::SAMPLE_RATE > spec_.max_duration_s;
  if (too_long) {
    result = over_long_result(decoded.samples.size());
    verdict = "cloud";
  } else {
    session_.set_message("Transcribing");
    em_.emit("status", Json{{"phase", "transcribing"}, {"message", "Transcribing on this computer"}});
    result = speech::transcribe(
                 recognizer, decoded.samples, [this](double f) { on_progress(f); },
                 [aborted] { return aborted->load(); })
                 .to_json();
    if (outcome_.aborted()) return outcome_.aborted_exit();
    verdict = analyze_cmd::verdict_for(result, spec_.thresholds);
  }

  if (static_cast<long long>(fs::file_size(path_)) != file_bytes) return outcome_.fail("file_changed", kFileChanged);
  const Json body =
      analyze_cmd::analysis_complete_body(verdict, file_md5, file_bytes, result, clock().monotonic_s() - started_s_);
  session_.stop();
  if (int code = post(body); code != em_.EXIT_OK) return code;
  em_.emit("done", Json{{"asset_id", spec_.asset_id}, {"verdict", verdict}, {"word_count", body.at("words").size()}});
  return em_.EXIT_OK;
}

// The result post, with retries (post_with_retries); neither failure is posted to the fail endpoint.
int AnalyzeJob::post(const Json& body) {
  const PostOutcome posted = post_with_retries([&] { session_._post("analysis-complete", body, kPostTimeoutS); });
  if (posted.posted) return em_.EXIT_OK;
  if (posted.refused_status != 0) {
    em_.emit_error("session_ended", ENDED);
  } else {
    em_.emit_error("offline", kPostOffline);
  }
  return em_.EXIT_ERROR;
}

void AnalyzeJob::on_progress(double fraction) {
  if (std::optional<double> pct = progress_.step(fraction)) {
    session_.set_percent(*pct);
    em_.emit("progress", Json{{"pct", *pct}});
  }
}

// Nothing is written to disk: no work folder to remove.
void AnalyzeJob::cleanup() noexcept { end_job(em_, session_, ""); }

}  // namespace

int cmd_analyze(EngineContext& em, const Json& request) {
  JobScope scope;  // every process-wide slot goes back to what it was, on every way out
  const double started_s = clock().monotonic_s();
  AnalyzeSpec spec;
  try {
    spec = read_analysis(em, request);
  } catch (const std::exception& e) {
    em.emit_error("invalid_capsule", e.what());
    return em.EXIT_ERROR;
  }

  const std::optional<std::string> path = local_copy(spec.local_files, spec.asset_id);
  if (!path) {
    em.emit_error("no_local_file", "This file isn't on this computer");
    return em.EXIT_ERROR;
  }

  std::unique_ptr<ServerSession> session;
  try {
    if (std::optional<std::string> missing = missing_session_key(spec.capsule)) throw Error(*missing);
    session = em.ServerSession(spec.capsule, nullptr, ENDED, analyze_cmd::LOST_CONNECTION);
  } catch (const std::exception& e) {
    em.emit_error("invalid_capsule", e.what());
    return em.EXIT_ERROR;
  }
  if (!em._connect(*session, ENDED, analyze_cmd::OFFLINE)) return em.EXIT_ERROR;

  AnalyzeJob job(scope, em, spec, *path, *session, started_s);
  return job.run();
}

}  // namespace kovtan::engine_main
