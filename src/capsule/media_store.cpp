#include "capsule/media_store.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <pthread.h>
#else
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "capsule/asset_doc.h"
#include "common/clock.h"
#include "common/digest.h"
#include "common/errors.h"
#include "common/fsutil.h"
#include "common/http.h"
#include "common/job_abort.h"
#include "common/pycompat.h"

namespace kovtan::capsule_runtime {
namespace fs = std::filesystem;
namespace {

constexpr int kAttempts = 4;
// An attempt that moves less than kMinRateBytesPerS for kReadStallS is given up (the next attempt follows).
constexpr double kReadStallS = 30.0;
constexpr long kMinRateBytesPerS = 1024;
// A body may run a little past its document's size (a size rounded or noted before a last rewrite), by
// kSizeMarginBytes and a hundredth of the size; one that runs further is not the file the document
// describes, and would otherwise hold the job for as long as the server keeps sending. A document without a
// size bounds its body at kUnknownSizeBytes.
constexpr int64_t kSizeMarginBytes = 64LL << 10;
constexpr int64_t kUnknownSizeBytes = 64LL << 20;
// Room a download always leaves on the media folder's volume; looked at every kSpaceCheckBytes.
constexpr uint64_t kKeepFreeBytes = 256ULL << 20;
constexpr uint64_t kSpaceCheckBytes = 1ULL << 20;
constexpr std::size_t kMaxExtensionChars = 8;
// The longest media address tried. Signed addresses are a few hundred characters; one far beyond this is no
// address any storage serves, and the HTTP client would fail it only after every attempt and its waits.
constexpr std::size_t kMaxUrlChars = 32 * 1024;

const char* const kLocalOnlyGone =
    "A file this project uses is no longer on this computer, or it has changed since you added it — add it to "
    "the project again";
const char* const kDownloadFailed = "Couldn't download a clip source — check your internet connection (";
// The service answered, and what it said is that the file is gone or not to be had.
const char* const kSourceGone = "Couldn't download a clip source — it is no longer available (";

bool means_gone(long status) { return status == 403 || status == 404 || status == 410; }

// A decimal number that tells the live threads of this process apart (the kernel's thread id).
uint64_t thread_number() {
#if defined(__APPLE__)
  uint64_t id = 0;
  pthread_threadid_np(nullptr, &id);
  return id;
#else
  return static_cast<uint64_t>(::syscall(SYS_gettid));
#endif
}

// The extension of the last path segment: from its last dot, provided something other than dots comes before
// that dot in the segment; cut to 8 characters, the dot included.
std::string extension_of(const std::string& name) {
  std::size_t slash = name.rfind('/');
  std::string segment = slash == std::string::npos ? name : name.substr(slash + 1);
  std::size_t dot = segment.rfind('.');
  if (dot == std::string::npos) return "";
  if (segment.find_first_not_of('.') >= dot) return "";
  return pycompat::cut_code_points(segment.substr(dot), kMaxExtensionChars);
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The etag as a plain lower-case MD5, or "" when it is not one (absent, multipart, anything else).
std::string plain_md5(const std::optional<std::string>& etag) {
  if (!etag) return "";
  std::size_t begin = etag->find_first_not_of('"');
  if (begin == std::string::npos) return "";
  std::size_t end = etag->find_last_not_of('"');
  std::string md5 = ascii_lower(etag->substr(begin, end - begin + 1));
  if (md5.size() != 32) return "";
  auto hex_digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return std::all_of(md5.begin(), md5.end(), hex_digit) ? md5 : "";
}

// A finished medium: a regular file under its own name, never a link to something else.
bool is_cached_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Marks a cache hit as the file's last use, which is what eviction sorts by. Best effort.
void touch(const std::string& path) {
  double now = kovtan::clock().wall_s();
  double whole = std::floor(now);
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(whole);
  t.tv_nsec = static_cast<long>((now - whole) * 1e9);
  struct timespec times[2] = {t, t};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Whether the HTTP client will take `url` as an http or https address. Read with the client's own URL parser
// and the same leniency it applies when a transfer starts, so that an address no attempt could ever fetch
// fails at once instead of after four attempts and their waits.
bool is_usable_http_url(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  bool usable = false;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) {
      const std::string lower = ascii_lower(scheme);
      usable = lower == "http" || lower == "https";
    }
    curl_free(scheme);
  }
  curl_url_cleanup(parsed);
  return usable;
}

// Removes a download's partial file on every way out of the download but the rename into place: the folder
// only ever holds complete media under their final names (and the partial files of downloads in progress).
class PartialFile {
 public:
  explicit PartialFile(std::string path) : path_(std::move(path)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() { (void)::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// How much one download may write before it is refused.
struct DownloadBound {
  int64_t max_bytes;
  std::string dir;
  const MediaStore::FreeSpace& free_space;
};

int64_t body_limit(long long declared) {
  if (declared <= 0) return kUnknownSizeBytes;
  const int64_t margin = kSizeMarginBytes + declared / 100;
  if (declared > std::numeric_limits<int64_t>::max() - margin) return std::numeric_limits<int64_t>::max();
  return declared + margin;
}

// How one attempt ended: `failure` is "" on success, else its text (never carrying the URL's query);
// `status` is the final HTTP status when the server answered one outside 2xx, else 0.
struct Attempt {
  std::string failure;
  long status = 0;
};

// One GET of `url` into `part` (created afresh, never through a link), then the rename onto `dest`. A body
// beyond the bound throws.
Attempt download_once(const std::string& url, const std::string& part, const std::string& dest,
                      const DownloadBound& bound) {
  http::GetOptions options;
  options.timeout_s = 0;  // media may be large: only a transfer that (nearly) stalls gives up
  options.stall_s = kReadStallS;
  options.min_rate_bytes_per_s = kMinRateBytesPerS;
  options.exclusive = true;
  options.cancelled = job_abort::requested;  // an aborted job stops waiting for its media
  std::string refusal;
  uint64_t next_space_check = 0;
  const auto over_bound = [&](uint64_t bytes) {
    if (bytes <= static_cast<uint64_t>(bound.max_bytes)) return false;
    refusal = "Couldn't download a clip source — the server sent more than " + std::to_string(bound.max_bytes) +
              " bytes for a file that should be far smaller";
    return true;
  };
  options.within_limits = [&](uint64_t done) {
    if (over_bound(done)) return false;
    if (done >= next_space_check) {
      next_space_check = done + kSpaceCheckBytes;
      uint64_t free = 0;
      try {
        free = bound.free_space ? bound.free_space(bound.dir) : fsutil::free_bytes(bound.dir);
      } catch (const std::exception&) {
        return true;  // an unanswered question is no reason to fail a download
      }
      if (free < kKeepFreeBytes + kSpaceCheckBytes) {
        refusal = "Couldn't download a clip source — not enough free space on your disk for the media cache "
                  "(a download always leaves 256 MB free)";
        return false;
      }
    }
    return true;
  };
  // A failed attempt's remains go first; the file is then created afresh, so anything planted at the name in
  // between makes the attempt fail rather than be followed.
  (void)::unlink(part.c_str());
  // A Content-Length beyond the bound is refused as soon as it is heard, before its body arrives.
  http::Response r = http::get_to_file(url, part, options, [&](uint64_t, uint64_t total) { return !over_bound(total); });
  if (!refusal.empty()) throw Error(refusal);
  if (!r.ok()) return {r.error};
  if (!r.success()) return {"GET " + http::redact_url(url) + ": HTTP status " + std::to_string(r.status), r.status};
  if (::rename(part.c_str(), dest.c_str()) != 0)
    return {"cannot move the download to " + dest + ": " + std::strerror(errno)};
  return {};
}

// The folder's parents as usual; the folder itself private to the user, since what it caches is theirs.
std::string created_folder(std::string dir) {
  std::error_code ec;
  const fs::path folder = fs::path(dir).lexically_normal();
  const fs::path parent = folder.has_filename() ? folder.parent_path() : folder.parent_path().parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec) throw Error("cannot create the media folder " + dir + ": " + ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw Error("cannot create the media folder " + dir + ": " + std::strerror(errno));
  if (!fs::is_directory(dir, ec)) throw Error("cannot create the media folder " + dir + ": not a folder");
  return dir;
}

double backoff_s(int attempt) { return std::min(8.0, 1.5 * std::pow(2.0, attempt)); }

}  // namespace

MediaStore::MediaStore(std::string media_dir, KeyMap urls, EtagMap etags, KeyMap local_files,
                       std::set<std::string> local_only, std::map<std::string, long long> declared_sizes)
    : _local_only(std::move(local_only)),
      _dir(created_folder(std::move(media_dir))),
      _urls(std::move(urls)),
      _etags(std::move(etags)),
      _sizes(std::move(declared_sizes)),
      _local_files(std::move(local_files)) {}

void MediaStore::update_urls(const KeyMap& urls) {
  std::lock_guard<std::mutex> lock(_lock);
  for (const auto& [key, url] : urls) _urls[key] = url;
}

std::string MediaStore::path_for(const std::string& storage_key, const std::optional<std::string>& stored_path) const {
  const std::string& source = stored_path && !stored_path->empty() ? *stored_path : storage_key;
  std::string etag;
  if (auto it = _etags.find(storage_key); it != _etags.end() && it->second) etag = *it->second;
  std::string name = digest::sha256_hex(storage_key + "|" + etag).substr(0, 40) + extension_of(source);
  return (fs::path(_dir) / name).string();
}

bool MediaStore::is_cached(const std::string& storage_key, const std::optional<std::string>& stored_path) const {
  return is_cached_file(path_for(storage_key, stored_path));
}

bool MediaStore::has_local_candidate(const std::string& storage_key) const {
  std::lock_guard<std::mutex> lock(_lock);
  return _local_files.count(storage_key) > 0 || _verified.count(storage_key) > 0;
}

std::string MediaStore::_url(const std::string& key) {
  std::string url;
  {
    std::lock_guard<std::mutex> lock(_lock);
    if (auto it = _urls.find(key); it != _urls.end()) url = it->second;
  }
  if (!url.empty()) return url;
  if (_local_only.count(key) > 0) throw Error(kLocalOnlyGone);
  throw CapsuleAccessError("no media URL for storage key " + pycompat::py_repr(key));
}

std::mutex& MediaStore::_lock_for(const std::string& key) {
  std::lock_guard<std::mutex> lock(_lock);
  return _key_locks[key];  // std::map nodes never move, so the reference stays valid
}

// Takes the key's listed user copy out of the table: it is checked at most once per store.
std::optional<std::string> MediaStore::_listed_copy(const std::string& key) {
  std::lock_guard<std::mutex> lock(_lock);
  auto it = _local_files.find(key);
  if (it == _local_files.end()) return std::nullopt;
  std::string path = std::move(it->second);
  _local_files.erase(it);
  return path;
}

std::optional<std::string> MediaStore::_verified_local_file(const std::string& storage_key) {
  std::optional<std::string> path = _listed_copy(storage_key);
  auto etag_it = _etags.find(storage_key);
  std::string want = plain_md5(etag_it == _etags.end() ? std::nullopt : etag_it->second);
  if (!path || path->empty() || want.empty() || !is_regular_file(*path)) return std::nullopt;
  try {
    if (digest::md5_file_hex(*path) == want) return path;
  } catch (const Error&) {
    // An unreadable copy is no copy: the medium is downloaded instead.
  }
  return std::nullopt;
}

std::string MediaStore::local_path(const std::string& storage_key, const std::optional<std::string>& stored_path) {
  const std::string dest = path_for(storage_key, stored_path);
  std::lock_guard<std::mutex> key_lock(_lock_for(storage_key));
  if (is_cached_file(dest)) {
    touch(dest);
    return dest;
  }
  {
    std::lock_guard<std::mutex> lock(_lock);
    if (auto it = _verified.find(storage_key); it != _verified.end()) return it->second;
  }
  if (std::optional<std::string> mine = _verified_local_file(storage_key)) {
    std::lock_guard<std::mutex> lock(_lock);
    _verified[storage_key] = *mine;
    return *mine;
  }
  return _download(storage_key, dest);
}

// Up to four attempts, each with the URL as it stands then (a heartbeat may have refreshed it), each
// failure followed by its wait. Failures that another attempt cannot mend (no URL, an address that is not a
// valid http or https URL) end the call at once, and so does an abort of the job (the attempt under way is
// cancelled and its wait cut short). Whatever the way out, no partial file is left behind.
std::string MediaStore::_download(const std::string& key, const std::string& dest) {
  // The name carries the process and the thread, so no other download ever writes or removes this file.
  const PartialFile part(dest + "." + std::to_string(::getpid()) + "." + std::to_string(thread_number()) + ".part");
  Attempt last;
  auto size = _sizes.find(key);
  const DownloadBound bound{body_limit(size == _sizes.end() ? 0 : size->second), _dir, _free_space};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string url = _url(key);
    if (url.size() > kMaxUrlChars)
      throw Error("Couldn't download a clip source — its media address is longer than " +
                  std::to_string(kMaxUrlChars) + " characters");
    if (!is_usable_http_url(url))
      throw Error("Couldn't download a clip source — its media address is not a valid http or https URL");
    last = download_once(url, part.path(), dest, bound);
    if (last.failure.empty()) return dest;
    // An aborted job waits for nothing more: neither the rest of the wait nor another attempt.
    if (!job_abort::wait_s(backoff_s(attempt))) break;
  }
  throw Error((means_gone(last.status) ? kSourceGone : kDownloadFailed) + last.failure + ")");
}

std::shared_ptr<MediaStore> media_store_for(const Json& capsule, const std::string& work_dir,
                                            const std::optional<std::string>& cache_dir,
                                            const KeyMap& local_files) {
  EtagMap etags;
  std::map<std::string, long long> sizes;
  KeyMap user_files;
  std::set<std::string> local_only;
  const Json* docs = capsule.is_object() && capsule.contains("docs") ? &capsule.at("docs") : nullptr;
  if (docs != nullptr && docs->is_object()) {
    for (const auto& [collection_name, collection] : docs->items()) {
      if (!collection.is_object())
        throw std::invalid_argument("capsule docs " + pycompat::py_repr(collection_name) + " must be a JSON object");
      for (const auto& [doc_id, doc] : collection.items()) {
        AssetDoc asset(doc);
        std::string key = asset.storage_key();
        if (key.empty()) continue;
        etags[key] = asset.content_etag();
        try {
          sizes[key] = asset.size_bytes();
        } catch (const std::invalid_argument&) {
          sizes.erase(key);  // no usable size: the download gets the bound of an unknown size
        }
        if (auto it = local_files.find(doc_id); it != local_files.end() && !it->second.empty())
          user_files[key] = it->second;
        if (asset.local_only()) local_only.insert(key);
      }
    }
  }
  KeyMap urls;
  if (capsule.is_object() && capsule.contains("urls") && capsule.at("urls").is_object()) {
    for (const auto& [key, url] : capsule.at("urls").items())
      if (url.is_string()) urls[key] = url.get<std::string>();
  }
  std::string media_dir =
      cache_dir && !cache_dir->empty() ? *cache_dir : (fs::path(work_dir) / "media").string();
  return std::make_shared<MediaStore>(std::move(media_dir), std::move(urls), std::move(etags),
                                      std::move(user_files), std::move(local_only), std::move(sizes));
}

}  // namespace kovtan::capsule_runtime
