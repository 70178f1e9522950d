// Steps the job drivers take alike: reading capsule sections, the source asset's document and its download
// size, handing refreshed signed URLs to the media store, making the job's work folder, starting and ending
// the job's heartbeat, and running the guarded section with its clean-up on every way out.
// Thread-safety: free functions; refresh_urls' callback runs on the heartbeat thread and takes the store's lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capsule/media_store.h"
#include "common/json.h"
#include "engine/engine_main.h"
#include "engine/job_scope.h"

namespace kovtan::engine_main {

// object[key]; kovtan::Error with the quoted key when it is absent, or when `object` is not an object.
const Json& required(const Json& object, const std::string& key);
// object[key] when present and not reading as false, else nullptr.
const Json* given(const Json& object, const char* key);

// The request's local_files (asset id -> path of the user's own copy), entries whose path reads as false
// dropped, keys and paths made text; empty when absent or reading as false. Throws kovtan::Error "local_files
// must be a map of asset ids to file paths" for any other value that is not a map; each driver reports that
// as its own job failure.
capsule_runtime::KeyMap _local_files(const Json& request);

// The source document that `section`'s source_asset_id names in the capsule's docs → assets.
struct SourceAsset {
  std::string storage_key;
  std::optional<std::string> stored_path;
  Json size_bytes;  // as the document has it (null when absent)
};
// Throws kovtan::Error (the quoted key for a missing one) when the document or its storage key is missing.
SourceAsset source_asset(const Json& capsule, const Json& section);
// Bytes still to download for the source: 0 when the store holds it or has the user's own copy, else its
// size_bytes (0 when absent or reading as false). Throws kovtan::Error when size_bytes is not a whole number.
long long source_download_bytes(const capsule_runtime::MediaStore& media, const SourceAsset& source);

// check_disk_space's sentence with "this export" made `what` ("this cutout", "tracking this clip").
std::string reworded_disk_message(std::string message, const std::string& what);

// Heartbeat replies carry refreshed signed URLs as {storage key: url}; this hands them to `media`.
MediaUrls refresh_urls(std::shared_ptr<capsule_runtime::MediaStore> media);

// A fresh owned work folder named `prefix`… inside the request's work_root (made with its parents) or the
// process temp folder, after removing folders there that dead jobs left. When it cannot be made the failure
// is posted and reported as `code` with "Couldn't create a work folder for <what> (<reason>)", and the
// result is nullopt.
std::optional<std::string> make_job_work_dir(EngineContext& em, const Json& request, ServerSession& session,
                                             const char* prefix, const std::string& what, const char* code);

// The first steps of a job that reads its source through a media store (cutout, track): the job's tracking
// launcher becomes the process-wide launcher through `scope`, the store is made and attached to the session,
// `aborted` becomes the process-wide abort flag and the heartbeat starts. Returns the store.
std::shared_ptr<capsule_runtime::MediaStore> start_media_job(JobScope& scope, EngineContext& em,
                                                             ServerSession& session, const Json& capsule,
                                                             const Json& request, const std::string& work_dir,
                                                             const std::optional<std::string>& cache_dir,
                                                             std::shared_ptr<std::atomic<bool>> aborted);
// Starts the session's heartbeat; its abort sets `aborted` and kills the job's children.
void start_heartbeat(EngineContext& em, ServerSession& session, std::shared_ptr<std::atomic<bool>> aborted);
// A job's clean-up on every way out, before its scope puts the process-wide slots back: the heartbeat
// stops, the job's children are killed and the work folder (when given) goes.
void end_job(EngineContext& em, ServerSession& session, const std::string& work_dir) noexcept;

// The part file through which a job delivers its output: "<output>.<six random characters>.kovtan-part",
// made for this job alone (fsutil::reserve_part) just before the delivery, so that two jobs writing one
// output path never touch each other's files. Thread-safe: the interruption's clean-up may remove it from the
// watcher thread while the job's thread delivers.
class DeliveryPart {
 public:
  // Reserves the part file beside `output` and moves `finished` onto `output` through it
  // (fsutil::deliver_through_reserved). With `keep_earlier`, a file that was at `output` keeps a second name
  // until settle() or take_back(). Throws what those throw.
  void deliver(const std::string& finished, const std::string& output, bool keep_earlier = false);
  // The delivered file stays: the earlier file's second name goes.
  void settle() noexcept;
  // The delivery is taken back: the earlier file is renamed back onto `output` unchanged, or, when there was
  // none, the delivered file is removed.
  void take_back(const std::string& output) noexcept;
  // Removes the part file when one is reserved and not yet renamed onto the output, and the earlier file's
  // second name.
  void remove() noexcept;

 private:
  std::mutex mu_;
  std::string path_;
  std::string earlier_;
};

// What an interruption (SIGINT, SIGTERM, SIGHUP) does on the watcher thread while the job's thread may still
// be working: the job counts as aborted, the heartbeat stops, the children die and the work folder and the
// part file (each when given) go; the interruption then ends the process.
void interrupt_job(EngineContext& em, ServerSession& session, std::atomic<bool>& aborted, const std::string& work_dir,
                   DeliveryPart* part = nullptr) noexcept;

// The guarded section: body's exit code, or on_failure(type name, message)'s for an exception that leaves it;
// `cleanup` runs afterwards on every way out. The message is made valid UTF-8 (see utf8_text): a library's
// error may quote a file name or a model's names in any bytes, and the message goes into an event and a post.
int run_guarded(const std::function<int()>& body,
                const std::function<int(const std::string& type, const std::string& message)>& on_failure,
                const std::function<void()>& cleanup);

}  // namespace kovtan::engine_main
