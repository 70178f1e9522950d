// The cutout job driver: checks the request, opens the capsule, keeps the job's session with the service,
// reads both networks, checks free space, has the media store produce the source, finds the person once on a
// probe frame, runs the cutout loop while reporting progress, delivers the WebM atomically and reports the
// outcome once: as events, a service post and the exit code. Every process-wide change (made through the
// job's scope) and the work folder are undone on every way out; an abort is reported as `aborted` and wins
// over any failure it causes.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "capsule/media_store.h"
#include "common/clock.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "common/json_text.h"
#include "common/models.h"
#include "common/pycompat.h"
#include "cutout/cutout_render.h"
#include "cutout/person_segmenter.h"
#include "cutout/seed_box.h"
#include "engine/engine_main.h"
#include "engine/interruption.h"
#include "engine/job_outcome.h"
#include "engine/job_scope.h"
#include "engine/job_steps.h"
#include "engine/job_support.h"
#include "tracking/general_detector.h"

namespace kovtan::engine_main {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLostConnection =
    "Lost connection to Kovtan \u2014 removing a background on this computer needs an internet connection";
constexpr const char* kCompletionOffline =
    "Couldn't reach Kovtan to save the cutout \u2014 check your connection and try again";
constexpr const char* kInvalidRequest = "capsule carries an invalid cutout request";
constexpr const char* kWorkDirPrefix = "kovtan-cutout-";

struct CutoutInputs {
  Json capsule;
  std::string asset_id;
  SourceAsset source;
  int width = 0, height = 0;
  double fps = 0, in_point_s = 0, out_point_s = 0;
  std::optional<cutout::SeedPoint> seed_point_norm;
};

int whole(const Json& spec, const char* key) {
  const std::optional<long long> n = pycompat::to_int(required(spec, key));
  if (!n) throw Error(std::string("the cutout's ") + key + " is not a whole number");
  if (*n > 1 << 20 || *n < -(1 << 20)) throw CapsuleError(kInvalidRequest);
  return static_cast<int>(*n);
}

double real(const Json& spec, const char* key) {
  const std::optional<double> x = pycompat::to_float(required(spec, key));
  if (!x) throw Error(std::string("the cutout's ") + key + " is not a number");
  // Not a number or endless: no range or frame rate can be built on it.
  if (!std::isfinite(*x)) throw CapsuleError(kInvalidRequest);
  return *x;
}

// Letters and digits of any script, after the hyphens are dropped; never empty.
bool valid_asset_id(const std::string& id) {
  bool any = false;
  const auto* s = reinterpret_cast<const uint8_t*>(id.data());
  const int32_t n = static_cast<int32_t>(id.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c == '-') continue;
    if (c < 0) return false;
    const int8_t type = u_charType(c);
    const bool letter = type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER || type == U_TITLECASE_LETTER ||
                        type == U_MODIFIER_LETTER || type == U_OTHER_LETTER;
    const bool digit = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (!letter && !digit) return false;
    any = true;
  }
  return any;
}

std::optional<cutout::SeedPoint> seed_point(const Json& spec) {
  const Json* p = given(spec, "seed_point_norm");
  if (!p) return std::nullopt;
  if (!p->is_array() || p->size() != 2) throw Error("the cutout's seed_point_norm is not a pair of numbers");
  const std::optional<double> x = pycompat::to_float((*p)[0]), y = pycompat::to_float((*p)[1]);
  if (!x || !y) throw Error("the cutout's seed_point_norm is not a pair of numbers");
  return cutout::SeedPoint{*x, *y};
}

// The request and its capsule: every failure here is the invalid_capsule error, with nothing posted.
CutoutInputs read_cutout(EngineContext& em, const Json& request) {
  CutoutInputs job;
  job.capsule = read_job(request, em._trusted_verify_keys(), {"cutout", "capsule is not for a cutout"});
  const Json& spec = required(job.capsule, "cutout");
  job.asset_id = json_text::value_text(required(spec, "result_asset_id"));
  job.source = source_asset(job.capsule, spec);
  job.width = whole(spec, "width");
  job.height = whole(spec, "height");
  job.fps = real(spec, "fps");
  job.in_point_s = real(spec, "in_point_s");
  job.out_point_s = real(spec, "out_point_s");
  job.seed_point_norm = seed_point(spec);
  if (!valid_asset_id(job.asset_id) || job.out_point_s <= job.in_point_s ||
      std::min({static_cast<double>(job.width), static_cast<double>(job.height), job.fps}) <= 0) {
    throw CapsuleError(kInvalidRequest);
  }
  return job;
}

// A model file that is missing or unreadable: its message names the file the install must be given.
class ModelUnreadable : public Error {
 public:
  using Error::Error;
};

std::string read_model(const std::string& model_id) {
  const std::string path = models::model_path(model_id);
  try {
    return models::read_model_bytes(path);
  } catch (const models::ModelFileError& e) {
    if (e.missing()) throw ModelUnreadable("the person cutout model is not installed: " + path + " is missing");
    throw ModelUnreadable(std::string("the person cutout model cannot be used: ") + e.what());
  }
}

// Moves the finished file to `output` through a part file of this job's own: a rename on one volume, a copy
// into it across volumes; the last step replaces a file at `output` in one atomic rename.
void deliver_through_part(DeliveryPart& part, const std::string& finished, const std::string& output) {
  try {
    // A file the user had at the path comes back if the result cannot be reported.
    part.deliver(finished, output, /*keep_earlier=*/true);
  } catch (const fsutil::FinalRenameError& e) {
    throw Error(std::string("Couldn't move the cutout into place (") + std::strerror(e.code()) + ")");
  } catch (const Error& e) {
    throw Error(std::string("Couldn't move the cutout into place (") + e.what() + ")");
  }
}

class CutoutJob {
 public:
  CutoutJob(JobScope& scope, EngineContext& em, const Json& request, const CutoutInputs& in,
            ServerSession& session, std::string work_dir, std::string output_path, double started_s)
      : scope_(scope), em_(em), request_(request), in_(in), session_(session), work_dir_(std::move(work_dir)),
        output_path_(std::move(output_path)), started_s_(started_s),
        outcome_(em, session, aborted_,
                 {.job = "cutout", .failure_code = "cutout_failed", .cancelled = "Cutout cancelled"}) {
    if (const Json* cache = given(request, "cache_dir")) cache_dir_ = json_text::value_text(*cache);
  }

  int run() {
    // Declared first, so it is given up last: an interruption's clean-up under way finishes first.
    InterruptionGuard interruption([this] { interrupt_job(em_, session_, *aborted_, work_dir_, &part_); });
    return run_guarded([this] { return cut(); },
                       [this](const std::string& type, const std::string& message) {
                         return outcome_.escaped(type, message, {source_path_, work_dir_});
                       },
                       [this] { cleanup(); });
  }

 private:
  int cut();
  int report_completion(const std::string& digest, long long size, long long frame_count);
  void on_progress(double fraction) {
    const double pct = pycompat::py_round(fraction * 100.0, 1);
    if (pct - last_pct_ >= 1.0 || fraction >= 1.0) {
      last_pct_ = pct;
      session_.set_percent(pct);
      em_.emit("progress", Json{{"pct", pct}});
    }
  }
  void cleanup() noexcept { end_job(em_, session_, work_dir_); }

  JobScope& scope_;
  EngineContext& em_;
  const Json& request_;
  const CutoutInputs& in_;
  ServerSession& session_;
  const std::string work_dir_;
  const std::string output_path_;
  const double started_s_;
  std::optional<std::string> cache_dir_;
  std::string source_path_;  // the media store's copy, once it is known
  double last_pct_ = -1.0;
  std::shared_ptr<std::atomic<bool>> aborted_ = std::make_shared<std::atomic<bool>>(false);
  const JobOutcome outcome_;
  DeliveryPart part_;
};

int CutoutJob::cut() {
  const auto media =
      start_media_job(scope_, em_, session_, in_.capsule, request_, work_dir_, cache_dir_, aborted_);

  std::shared_ptr<cutout::PersonSegmenter> segmenter;
  std::shared_ptr<reacquire::GeneralDetectorNet> detector;
  {
    std::string segmenter_bytes, detector_bytes;
    try {
      segmenter_bytes = read_model("person_segmenter");
      detector_bytes = read_model("person_detector");
    } catch (const ModelUnreadable& e) {
      return outcome_.fail_unless_aborted("not_installed", e.what());
    }
    // The paths only name a model that breaks its contract: the networks are read from the bytes.
    segmenter = cutout::load_person_segmenter(models::model_path("person_segmenter"), std::move(segmenter_bytes));
    detector = reacquire::load_general_detector(models::model_path("person_detector"), std::move(detector_bytes));
  }  // the raw bytes go before the source is fetched and the loop holds its frames

  const long long download = source_download_bytes(*media, in_.source);
  const long long estimate = estimate_output_bytes(in_.out_point_s - in_.in_point_s, in_.width, in_.height, in_.fps);
  if (std::optional<std::string> short_of = em_.check_disk_space(
          {{cache_dir_.value_or(work_dir_), download}, {work_dir_, estimate}, {output_path_, estimate}})) {
    return outcome_.fail_unless_aborted("disk_full", reworded_disk_message(*short_of, "this cutout"));
  }

  session_.set_message("Preparing");
  em_.emit("status", Json{{"phase", "preparing"}, {"message", "Getting the clip ready"}});
  const std::string source = media->local_path(in_.source.storage_key, in_.source.stored_path);
  source_path_ = source;
  const std::optional<cutout::SeedBox> seed_box =
      cutout::resolve_seed_box(*detector, source, in_.in_point_s, in_.out_point_s, in_.width, in_.height,
                               in_.seed_point_norm, (fs::path(work_dir_) / "probe.jpg").string());

  session_.set_message("Removing background");
  em_.emit("status", Json{{"phase", "rendering"}, {"message", "Removing the background on this computer"}});
  last_pct_ = -1.0;
  const std::string result_path = (fs::path(work_dir_) / "cutout.webm").string();
  const cutout::CutoutResult result = cutout::render_person_cutout(
      source, in_.in_point_s, in_.out_point_s, in_.width, in_.height, in_.fps, result_path, seed_box,
      [this](double fraction) { on_progress(fraction); }, segmenter.get(), /*whole_range=*/true);
  if (outcome_.aborted()) return outcome_.aborted_exit();
  if (!result.success) {
    return outcome_.fail_unless_aborted("cutout_failed",
                                        result.error.value_or("").empty() ? "Cutout failed" : *result.error);
  }

  session_.set_message("Finishing");
  const std::string digest = _sha256_file(result_path);
  const long long size = static_cast<long long>(fs::file_size(result_path));
  fs::create_directories(fs::path(output_path_).parent_path());
  deliver_through_part(part_, result_path, output_path_);
  session_.stop();
  return report_completion(digest, size, result.frame_count);
}

// Posted with retries (post_with_retries). Either failure takes the delivered file back, and a file the user
// had at the path before the job is there again.
int CutoutJob::report_completion(const std::string& digest, long long size, long long frame_count) {
  const PostOutcome posted = post_with_retries(
      [&] { session_.complete_cutout(digest, size, frame_count, clock().monotonic_s() - started_s_); });
  if (posted.posted) {
    part_.settle();
    em_.emit("done", Json{{"output_path", output_path_}, {"asset_id", in_.asset_id}, {"sha256", digest},
                          {"bytes", size}});
    return em_.EXIT_OK;
  }
  part_.take_back(output_path_);
  if (posted.refused_status != 0) {
    em_.emit_error("session_ended", CUTOUT_ENDED);
  } else {
    em_.emit_error("offline", kCompletionOffline);
  }
  return em_.EXIT_ERROR;
}

}  // namespace

int cmd_cutout(const Json& request) {
  JobScope scope;  // every process-wide slot goes back to what it was, on every way out
  EngineContext& ctx = em();
  const double started_s = clock().monotonic_s();
  const Json* output_dir = request.is_object() && request.contains("output_dir") ? &request.at("output_dir") : nullptr;
  if (!output_dir || !output_dir->is_string() || !fs::path(output_dir->get<std::string>()).is_absolute()) {
    ctx.emit_error("bad_request", "output_dir must be an absolute path");
    return ctx.EXIT_ERROR;
  }
  if (output_dir->get<std::string>().find('\0') != std::string::npos) {
    // The file system would cut the name at the NUL and the cutout would land somewhere it does not report.
    ctx.emit_error("bad_request", "output_dir must not contain a NUL character");
    return ctx.EXIT_ERROR;
  }
  CutoutInputs in;
  try {
    in = read_cutout(ctx, request);
  } catch (const std::exception& e) {
    ctx.emit_error("invalid_capsule", e.what());
    return ctx.EXIT_ERROR;
  }
  std::unique_ptr<ServerSession> session;
  try {
    if (std::optional<std::string> missing = missing_session_key(in.capsule)) throw Error(*missing);
    session = ctx.ServerSession(in.capsule, nullptr, CUTOUT_ENDED, kLostConnection);
  } catch (const std::exception& e) {
    ctx.emit_error("invalid_capsule", e.what());
    return ctx.EXIT_ERROR;
  }
  if (!ctx._connect(*session, CUTOUT_ENDED, CUTOUT_OFFLINE)) return ctx.EXIT_ERROR;
  const std::optional<std::string> work_dir =
      make_job_work_dir(ctx, request, *session, kWorkDirPrefix, "this cutout", "cutout_failed");
  if (!work_dir) return ctx.EXIT_ERROR;
  const std::string output_path = (fs::path(output_dir->get<std::string>()) / (in.asset_id + ".webm")).string();
  CutoutJob job(scope, ctx, request, in, *session, *work_dir, output_path, started_s);
  return job.run();
}

}  // namespace kovtan::engine_main
