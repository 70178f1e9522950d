// The local file of each medium a job names by storage key: a finished download in the media folder, else
// the user's own copy when its MD5 equals the asset's content etag, else a download from the signed URL the
// capsule (or a later heartbeat) gives, written to a partial file and renamed into place. The folder is flat
// and holds only <40 hex digits><extension> and their ".<pid>.<thread>.part" files; eviction relies on that.
// Thread-safety: every member may be called from any thread. One lock guards the tables for single map
// operations; a lock per storage key serialises whole local_path calls, downloads and back-off included.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/json.h"

namespace kovtan::capsule_runtime {

using KeyMap = std::map<std::string, std::string>;
using EtagMap = std::map<std::string, std::optional<std::string>>;

class MediaStore {
 public:
  // Creates `media_dir` with its missing parents (kovtan::Error when it cannot). Every table is copied.
  // `declared_sizes` (storage key -> the document's size_bytes) bound each download (see local_path).
  MediaStore(std::string media_dir, KeyMap urls, EtagMap etags = {}, KeyMap local_files = {},
             std::set<std::string> local_only = {}, std::map<std::string, long long> declared_sizes = {});
  MediaStore(const MediaStore&) = delete;
  MediaStore& operator=(const MediaStore&) = delete;

  // Merges refreshed signed URLs; keys not named keep theirs, nothing is removed.
  void update_urls(const KeyMap& urls);

  // Where the key's cached medium lies (or would lie): the media folder, the first 40 hex digits of
  // SHA-256("<key>|<etag as stored>") and the extension of `stored_path` (else of the key), cut to 8
  // characters with its dot.
  std::string path_for(const std::string& storage_key, const std::optional<std::string>& stored_path = {}) const;
  // A regular file (not a link, not a folder) is at path_for(storage_key, stored_path). Nothing else at that
  // name is ever used, touched or counted: a download replaces it.
  bool is_cached(const std::string& storage_key, const std::optional<std::string>& stored_path = {}) const;
  // A user's copy is listed and not yet checked, or was checked and matched. The file is not looked at.
  bool has_local_candidate(const std::string& storage_key) const;

  // A local file with the key's content; may block for a whole download (up to 4 attempts with 1.5, 3, 6
  // and 8 s waits on kovtan::clock(); an attempt fails once less than 1 KiB/s has arrived for 30 s). Throws
  // CapsuleAccessError when the key has no URL, kovtan::Error for a local-only key without URL, a URL that is
  // not a valid http(s) URL, when every attempt failed (its message says the source is no longer available
  // when the last answer was 403, 404 or 410, and to check the connection otherwise), and at once (no retry)
  // for a body longer than twice the declared size plus 64 MiB or one that would leave less than 256 MiB free
  // in the media folder. An abort of the job (job_abort) cancels the attempt under way and cuts its wait
  // short: the call then fails at once, with no further attempt.
  std::string local_path(const std::string& storage_key, const std::optional<std::string>& stored_path);

  const std::string& media_dir() const { return _dir; }

  // The free space of the media folder's volume, for the download bound; fsutil::free_bytes unless replaced.
  using FreeSpace = std::function<uint64_t(const std::string& dir)>;
  void set_free_space_reader(FreeSpace reader) { _free_space = std::move(reader); }

 private:
  std::string _url(const std::string& key);
  std::mutex& _lock_for(const std::string& key);
  std::optional<std::string> _verified_local_file(const std::string& storage_key);
  std::optional<std::string> _listed_copy(const std::string& key);
  std::string _download(const std::string& key, const std::string& dest);

  const std::set<std::string> _local_only;
  const std::string _dir;
  KeyMap _urls;
  const EtagMap _etags;
  const std::map<std::string, long long> _sizes;
  FreeSpace _free_space;
  KeyMap _local_files;
  KeyMap _verified;
  // Guards _urls, _key_locks, _local_files and _verified, each for one map operation; never held while
  // waiting for a key's lock.
  mutable std::mutex _lock;
  std::map<std::string, std::mutex> _key_locks;
};

// The store of one job: etags, user copies (request `local_files`: asset id -> path) and local-only keys
// from every document with a storage key in the capsule's `docs` (the last document wins a shared key),
// URLs from its `urls`; the media folder is `cache_dir` when non-empty, else "media" inside `work_dir`.
std::shared_ptr<MediaStore> media_store_for(const Json& capsule, const std::string& work_dir,
                                            const std::optional<std::string>& cache_dir = {},
                                            const KeyMap& local_files = {});

}  // namespace kovtan::capsule_runtime
