#include "render/clip_sources.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <system_error>

#include "common/errors.h"
#include "common/fsutil.h"
#include "common/http.h"
#include "common/job_abort.h"
#include "common/json_text.h"
#include "common/pool.h"
#include "common/process.h"
#include "common/pycompat.h"
#include "media_tools/child_guard.h"
#include "media_tools/child_text.h"
#include "media_tools/video_info.h"
#include "timeline/field_values.h"

namespace kovtan::timeline_render {
namespace {

namespace fs = std::filesystem;

// Resolutions of the prefetch running at once: enough to overlap downloads without flooding the service.
constexpr size_t kMaxPrefetchWorkers = 16;

// Connection and per-read wait of a public-URL restore.
constexpr double kRestoreStallS = 60.0;

// Clips that are not asset clips, or asset clips without an asset id, cannot be read by ffmpeg at all.
void require_asset_clip(const timeline::Clip& clip) {
  if (clip.source_kind == "asset" && !pycompat::reads_as_false(clip.source_asset_id)) return;
  throw RenderError("Clip " + json_text::quoted_value_text(clip.id) +
                    " has source_kind=" + json_text::quoted_value_text(clip.source_kind) +
                    " — only 'asset' clips are supported on video/audio tracks in this render pass. Generative "
                    "clips (text/shape/react_scene) belong on an overlay track instead.");
}

// One lock per restore target, so two clips restoring one key never share a partial file; the second one
// finds the finished file and reuses it. Entries live for the process (one per key ever restored).
std::mutex& restore_lock(const std::string& target) {
  static std::mutex table_mu;
  static auto* locks = new std::map<std::string, std::mutex>;
  std::lock_guard lock(table_mu);
  return (*locks)[target];
}

// Streams `url` into `target` through "<target>.part"; false on any failure, with the partial file removed.
bool download_to(const std::string& url, const std::string& target) {
  const std::string part = target + ".part";
  try {
    http::GetOptions options;
    options.timeout_s = 0;  // large media may take long; stalls are what end a dead transfer
    options.stall_s = kRestoreStallS;
    options.cancelled = job_abort::requested;
    http::Response response = http::get_to_file(url, part, options);
    if (response.success()) {
      fs::rename(part, target);
      return true;
    }
  } catch (const std::exception&) {
    // Reported as "no copy" below; the caller's message names the key.
  }
  std::error_code ignored;
  fs::remove(part, ignored);
  return false;
}

}  // namespace

std::string _collection_label(const std::string& collection) {
  if (collection == "transition_assets") return "Transition";
  if (collection == "sfx_assets") return "Sound effect";
  return "Asset";
}

SourceDoc _find_source_doc(const timeline::Clip& clip, const services::DocumentDatabase& db) {
  for (const char* name : SOURCE_COLLECTIONS) {
    std::optional<Json> doc = db.collection(name).find_one(Json{{"_id", clip.source_asset_id}});
    if (doc) return SourceDoc{*std::move(doc), name};
  }
  throw RenderError("No asset found with id " + json_text::quoted_value_text(clip.source_asset_id) +
                    " (referenced by clip " + json_text::quoted_value_text(clip.id) + ")");
}

std::optional<std::string> _effective_storage_key(const Json& doc, const std::string& collection) {
  std::string key = timeline::field_text(doc, "storage_key");
  if (!key.empty()) return key;
  auto prefix = LIBRARY_KEY_PREFIXES().find(collection);
  std::string stored = timeline::field_text(doc, "stored_path");
  std::replace(stored.begin(), stored.end(), '\\', '/');
  // Library files were ingested under their own name, and the shared bucket keeps that name under the
  // library's prefix; a user's asset has no such rule.
  if (prefix == LIBRARY_KEY_PREFIXES().end() || stored.empty()) return std::nullopt;
  return prefix->second + stored.substr(stored.rfind('/') + 1);
}

std::optional<std::string> _download_via_public_url(const std::optional<std::string>& storage_key) {
  if (!storage_key || storage_key->empty()) return std::nullopt;
  std::optional<std::string> url = services::object_storage()->get_public_url(*storage_key);
  if (!url || url->empty()) return std::nullopt;

  std::string name = "public_" + *storage_key;
  std::replace(name.begin(), name.end(), '/', '_');
  const fs::path folder = fs::path(fsutil::temp_dir()) / "zq_asset_restore";
  const std::string target = (folder / name).string();

  std::lock_guard lock(restore_lock(target));
  // A restored file is trusted while it is not empty: an aborted download never reaches this name.
  if (fs::exists(target) && fs::file_size(target) > 0) return target;
  fs::create_directories(folder);
  if (!download_to(*url, target)) return std::nullopt;
  return target;
}

std::string _clip_source_path(const timeline::Clip& clip, const services::DocumentDatabase& db) {
  require_asset_clip(clip);
  SourceDoc source = _find_source_doc(clip, db);
  auto stored_it = source.doc.find("stored_path");
  const Json stored_value = pycompat::py_or(stored_it == source.doc.end() ? Json() : *stored_it, "");
  const std::string stored_path = timeline::field_text(source.doc, "stored_path");
  const std::optional<std::string> storage_key = _effective_storage_key(source.doc, source.collection);

  std::shared_ptr<services::AssetLibrary> library = services::asset_library();
  if (!stored_path.empty()) {
    std::optional<std::string> local = library->ensure_local_file(stored_path, storage_key);
    if (local && !local->empty()) return *local;
  }
  if (std::optional<std::string> restored = _download_via_public_url(storage_key); restored && !restored->empty()) {
    return *restored;
  }

  const std::string owner =
      _collection_label(source.collection) + " " + json_text::quoted_value_text(clip.source_asset_id);
  if (!storage_key) {
    throw RenderError(owner + " has no cloud copy (no R2 storage_key; local path " +
                      json_text::quoted_value_text(stored_value) +
                      " only exists on the server that ingested it) — re-upload or re-sync it.");
  }
  throw RenderError(owner + " could not be downloaded from R2 key " + json_text::quoted_value_text(Json(*storage_key)) +
                    " (object missing from the bucket or access denied) — re-upload or re-sync it.");
}

std::string _clip_source_ref(const timeline::Clip& clip, const services::DocumentDatabase& db) {
  require_asset_clip(clip);
  SourceDoc source = _find_source_doc(clip, db);
  std::optional<std::string> key = _effective_storage_key(source.doc, source.collection);
  if (key && !key->empty()) {
    // ffmpeg reads a public URL directly, which saves a download for clips it only needs part of.
    std::optional<std::string> url = services::object_storage()->get_public_url(*key);
    if (url && !url->empty()) return *url;
  }
  std::string path = _clip_source_path(clip, db);
  _require_single_medium(clip, path);
  return path;
}

namespace {

// The verdict on a source file, asked once per file: a long timeline cuts many clips from one medium, and
// each question costs a probe. A file is known by its device, inode and size, not its times: the media
// store marks every use of a cached file by touching it. Callers asking about a file whose verdict is being
// found wait for it instead of probing the same file again.
std::optional<std::string> refused_format_of(const std::string& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return std::nullopt;
  const std::string key = source + "|" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "|" +
                          std::to_string(st.st_size);
  using Verdict = std::shared_future<std::optional<std::string>>;
  static std::mutex mu;
  static auto* verdicts = new std::map<std::string, Verdict>;
  std::promise<std::optional<std::string>> mine;
  Verdict known;
  {
    std::lock_guard lock(mu);
    auto [it, fresh] = verdicts->try_emplace(key);
    if (fresh) it->second = mine.get_future().share();
    else known = it->second;
  }
  if (known.valid()) return known.get();
  try {
    // One probe answers this and, from the probe cache, the clip's audio question.
    std::optional<std::string> verdict = tools::refused_medium_format(source, tools::probed_format_name(source));
    mine.set_value(verdict);
    return verdict;
  } catch (...) {
    // No verdict (ffprobe could not start): the next caller asks again.
    {
      std::lock_guard lock(mu);
      verdicts->erase(key);
    }
    mine.set_exception(std::current_exception());
    throw;
  }
}

}  // namespace

void _require_single_medium(const timeline::Clip& clip, const std::string& source) {
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return;
  if (std::optional<std::string> format = refused_format_of(source)) {
    throw RenderError(timeline::clip_owner(clip.id) + " source is not a single media file: its format (" + *format +
                      ") reads other files or addresses, which a render never opens. Export it as one video, "
                      "audio or image file and add that instead.");
  }
}

namespace {

// ffmpeg's last words on a file it cannot read, without the file's path and the "[demuxer @ 0x...]" address
// before them: "moov atom not found", "Invalid data found when processing input".
std::string reader_last_line(const std::string& source) {
  const process::RunResult r = process::run(tools::restrict_media_inputs({"ffprobe", "-v", "error", "-i", source}));
  std::string last;
  std::istringstream lines(tools::decode_child_text(r.err));
  for (std::string line; std::getline(lines, line);) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
  }
  if (last.rfind('[', 0) == 0 && last.find(" @ 0x") != std::string::npos && last.find("] ") != std::string::npos) {
    last.erase(0, last.find("] ") + 2);
  }
  for (std::size_t at; (at = last.find(source)) != std::string::npos;) {
    last.erase(at, source.size());
    if (last.compare(at, 2, ": ") == 0) last.erase(at, 2);
  }
  while (!last.empty() && (last.back() == '\r' || last.back() == ' ')) last.pop_back();
  return last;
}

}  // namespace

void _require_picture(const timeline::Clip& clip, const std::string& source) {
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return;
  const std::optional<bool> moving = tools::probed_moving_picture(source);
  if (!moving) {
    const std::string why = reader_last_line(source);
    throw RenderError(timeline::clip_owner(clip.id) + ": the downloaded file is not a video this engine can read" +
                      (why.empty() ? std::string() : " (" + why + ")"));
  }
  if (!*moving) throw RenderError(timeline::clip_owner(clip.id) + ": its source has no picture");
}

std::map<std::string, std::string> _prefetch_clip_source_paths(const std::vector<timeline::Clip>& clips,
                                                               const services::DocumentDatabase& db) {
  std::map<std::string, std::string> paths;
  if (clips.empty()) return paths;
  // One resolution per id, in first-occurrence order; a later clip with the same id stands for it.
  std::vector<std::string> order;
  std::map<std::string, const timeline::Clip*> by_id;
  for (const timeline::Clip& clip : clips) {
    std::string id = json_text::value_text(clip.id);
    auto [it, fresh] = by_id.insert_or_assign(id, &clip);
    if (fresh) order.push_back(id);
  }
  std::vector<std::function<std::string()>> tasks;
  tasks.reserve(order.size());
  for (const std::string& id : order) {
    const timeline::Clip* clip = by_id.at(id);
    tasks.emplace_back([clip, &db] { return _clip_source_path(*clip, db); });
  }
  std::vector<std::string> resolved = pool::run_ordered(std::min(kMaxPrefetchWorkers, order.size()), std::move(tasks));
  for (size_t i = 0; i < order.size(); ++i) paths.emplace(order[i], std::move(resolved[i]));
  return paths;
}

}  // namespace kovtan::timeline_render
