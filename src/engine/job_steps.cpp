#include "engine/job_steps.h"

#include <unistd.h>

#include <filesystem>

#include "common/errors.h"
#include "common/fsutil.h"
#include "common/json_text.h"
#include "common/pycompat.h"
#include "common/utf8_text.h"
#include "common/work_dirs.h"
#include "engine/job_support.h"

namespace kovtan::engine_main {

namespace fs = std::filesystem;

const Json& required(const Json& object, const std::string& key) {
  if (!object.is_object()) throw Error("a capsule section is not an object");
  auto it = object.find(key);
  if (it == object.end()) throw Error(pycompat::py_repr(key));
  return *it;
}

const Json* given(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || pycompat::reads_as_false(*it)) return nullptr;
  return &*it;
}

capsule_runtime::KeyMap _local_files(const Json& request) {
  capsule_runtime::KeyMap files;
  const Json* copies = given(request, "local_files");
  if (!copies) return files;
  // A list or a lone path cannot say which asset a copy belongs to; taking it for "no copies" would hide the
  // mistake behind downloads.
  if (!copies->is_object()) throw Error("local_files must be a map of asset ids to file paths");
  for (const auto& [asset_id, path] : copies->items()) {
    if (!pycompat::reads_as_false(path)) files[asset_id] = json_text::value_text(path);
  }
  return files;
}

SourceAsset source_asset(const Json& capsule, const Json& section) {
  const Json& source_id = required(section, "source_asset_id");
  if (source_id.is_structured() || source_id.is_null()) throw Error("the source_asset_id is not a value");
  const Json& asset = required(required(required(capsule, "docs"), "assets"), json_text::value_text(source_id));
  const Json& key = required(asset, "storage_key");
  if (key.is_structured() || key.is_null()) throw Error("the source's storage_key is not a value");
  SourceAsset source;
  source.storage_key = json_text::value_text(key);
  if (const Json* path = given(asset, "stored_path")) source.stored_path = json_text::value_text(*path);
  source.size_bytes = asset.contains("size_bytes") ? asset.at("size_bytes") : Json();
  return source;
}

long long source_download_bytes(const capsule_runtime::MediaStore& media, const SourceAsset& source) {
  if (media.is_cached(source.storage_key, source.stored_path) || media.has_local_candidate(source.storage_key)) {
    return 0;
  }
  if (pycompat::reads_as_false(source.size_bytes)) return 0;
  const std::optional<long long> n = pycompat::to_int(source.size_bytes);
  if (!n) throw Error("the source's size_bytes is not a whole number");
  return *n;
}

std::string reworded_disk_message(std::string message, const std::string& what) {
  const std::string from = "this export";
  for (std::size_t at = 0; (at = message.find(from, at)) != std::string::npos; at += what.size()) {
    message.replace(at, from.size(), what);
  }
  return message;
}

MediaUrls refresh_urls(std::shared_ptr<capsule_runtime::MediaStore> media) {
  return [media = std::move(media)](const Json& urls) {
    if (!urls.is_object()) return;
    capsule_runtime::KeyMap fresh;
    for (const auto& [key, url] : urls.items()) {
      if (url.is_string()) fresh[key] = url.get<std::string>();
    }
    media->update_urls(fresh);
  };
}

std::optional<std::string> make_job_work_dir(EngineContext& em, const Json& request, ServerSession& session,
                                             const char* prefix, const std::string& what, const char* code) {
  try {
    std::string root = fsutil::temp_dir();
    if (const Json* work_root = given(request, "work_root")) {
      root = json_text::value_text(*work_root);
      fs::create_directories(root);
    }
    fsutil::remove_abandoned_work_dirs(root, prefix);
    return fsutil::make_owned_work_dir(root, prefix);
  } catch (const std::exception& e) {
    const std::string message = "Couldn't create a work folder for " + what + " (" + e.what() + ")";
    session.fail(message);
    em.emit_error(code, message);
    return std::nullopt;
  }
}

std::shared_ptr<capsule_runtime::MediaStore> start_media_job(JobScope& scope, EngineContext& em,
                                                             ServerSession& session, const Json& capsule,
                                                             const Json& request, const std::string& work_dir,
                                                             const std::optional<std::string>& cache_dir,
                                                             std::shared_ptr<std::atomic<bool>> aborted) {
  scope.track_children(em.TrackedPopen, aborted);
  auto media = capsule_runtime::media_store_for(capsule, work_dir, cache_dir, _local_files(request));
  session.attach_media(refresh_urls(media));
  scope.install_abort_flag(aborted);
  start_heartbeat(em, session, std::move(aborted));
  return media;
}

void start_heartbeat(EngineContext& em, ServerSession& session, std::shared_ptr<std::atomic<bool>> aborted) {
  EngineContext* ctx = &em;
  session.start([aborted = std::move(aborted), ctx] {
    aborted->store(true);
    ctx->_kill_children();
  });
}

void end_job(EngineContext& em, ServerSession& session, const std::string& work_dir) noexcept {
  session.stop();
  em._kill_children();
  if (!work_dir.empty()) fsutil::remove_tree(work_dir);
}

void DeliveryPart::deliver(const std::string& finished, const std::string& output, bool keep_earlier) {
  std::string part;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (keep_earlier) earlier_ = fsutil::keep_aside(output, ".kovtan-earlier").value_or("");
    path_ = fsutil::reserve_part(output, ".kovtan-part");
    part = path_;
  }
  try {
    fsutil::deliver_through_reserved(finished, part, output);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mu_);
    path_.clear();  // the delivery removed it
    if (!earlier_.empty()) ::unlink(earlier_.c_str());  // the target still holds the earlier file
    earlier_.clear();
    throw;
  }
  std::lock_guard<std::mutex> lock(mu_);
  path_.clear();
}

void DeliveryPart::settle() noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  if (!earlier_.empty()) ::unlink(earlier_.c_str());
  earlier_.clear();
}

void DeliveryPart::take_back(const std::string& output) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  if (earlier_.empty() || ::rename(earlier_.c_str(), output.c_str()) != 0) ::unlink(output.c_str());
  earlier_.clear();
}

void DeliveryPart::remove() noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!earlier_.empty()) ::unlink(earlier_.c_str());
  path_.clear();
  earlier_.clear();
}

void interrupt_job(EngineContext& em, ServerSession& session, std::atomic<bool>& aborted, const std::string& work_dir,
                   DeliveryPart* part) noexcept {
  aborted.store(true);
  end_job(em, session, work_dir);
  if (part != nullptr) part->remove();
}

int run_guarded(const std::function<int()>& body,
                const std::function<int(const std::string& type, const std::string& message)>& on_failure,
                const std::function<void()>& cleanup) {
  struct CleanupOnExit {
    const std::function<void()>& cleanup;
    ~CleanupOnExit() { cleanup(); }
  } cleanup_on_exit{cleanup};
  try {
    return body();
  } catch (const std::exception& e) {
    return on_failure(exception_type_name(e), utf8_text::valid(e.what()));
  } catch (...) {
    return on_failure("unknown error", "unknown failure");
  }
}

}  // namespace kovtan::engine_main
