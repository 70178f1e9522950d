#include "capsule/evict_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/clock.h"
#include "common/fsutil.h"
#include "common/pycompat.h"

namespace kovtan::capsule_runtime {
namespace fs = std::filesystem;
namespace {

// Partial downloads younger than this may still be written by a live process.
constexpr double kStalePartialS = 86400;
constexpr std::size_t kHashDigits = 40;
constexpr std::size_t kMaxExtensionTail = 7;  // the extension is cut to 8 characters, its dot included

enum class Kind { Foreign, Medium, Partial };

struct Medium {
  struct timespec mtime;
  int64_t size;
  std::string path;
};

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// <40 lower-case hex digits>, optionally followed by "." and up to 7 characters without "." or "/".
bool is_medium_name(std::string_view name) {
  if (name.size() < kHashDigits || !std::all_of(name.begin(), name.begin() + kHashDigits, lower_hex))
    return false;
  std::string_view ext = name.substr(kHashDigits);
  if (ext.empty()) return true;
  if (ext.front() != '.') return false;
  std::string_view tail = ext.substr(1);
  return tail.find_first_of("./") == std::string_view::npos &&
         pycompat::code_point_count(tail) <= kMaxExtensionTail;
}

// Takes a trailing "." followed by decimal digits off `text`.
bool strip_number(std::string_view& text) {
  std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == text.size()) return false;
  std::string_view digits = text.substr(dot + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  text = text.substr(0, dot);
  return true;
}

// <medium name>.<pid>.<thread>.part
bool is_partial_name(std::string_view name) {
  constexpr std::string_view suffix = ".part";
  if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return false;
  std::string_view stem = name.substr(0, name.size() - suffix.size());
  return strip_number(stem) && strip_number(stem) && is_medium_name(stem);
}

// Every name the media store writes that ends in ".part" is treated as a partial download.
Kind classify(std::string_view name) {
  bool medium = is_medium_name(name);
  if (is_partial_name(name) || (medium && name.ends_with(".part"))) return Kind::Partial;
  return medium ? Kind::Medium : Kind::Foreign;
}

struct timespec mtime_of(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

double seconds(const struct timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9; }

bool older(const Medium& a, const Medium& b) {
  return std::tie(a.mtime.tv_sec, a.mtime.tv_nsec, a.size, a.path) <
         std::tie(b.mtime.tv_sec, b.mtime.tv_nsec, b.size, b.path);
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The store's media in the folder, one level deep; stale partial downloads are deleted on the way.
std::vector<Medium> list_media(const std::string& cache_dir, double now) {
  std::vector<Medium> media;
  for (const fs::directory_entry& entry : fs::directory_iterator(cache_dir)) {
    Kind kind = classify(entry.path().filename().native());
    if (kind == Kind::Foreign) continue;
    std::string path = entry.path().string();
    struct stat st {};
    // A link is nobody's medium: it is neither counted, nor followed, nor removed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (kind == Kind::Partial) {
      if (now - seconds(mtime_of(st)) > kStalePartialS) (void)::unlink(path.c_str());
      continue;
    }
    media.push_back({mtime_of(st), static_cast<int64_t>(st.st_size), std::move(path)});
  }
  return media;
}

// Another job's media store may have served the file since the listing (a cache hit sets its modification
// time): look again right before removing it, so a file just handed to a job is not pulled from under it.
bool still_idle(const std::string& path, double now, double min_idle_s) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && now - seconds(mtime_of(st)) >= min_idle_s;
}

}  // namespace

int64_t evict_cache(const std::string& cache_dir, int64_t max_bytes, int64_t min_free_bytes, double min_idle_s,
                    const FreeSpaceReader& free_space) {
  if (cache_dir.empty() || !is_folder(cache_dir)) return 0;
  const double now = kovtan::clock().wall_s();
  std::vector<Medium> media = list_media(cache_dir, now);
  int64_t total = 0;
  for (const Medium& m : media) total += m.size;

  uint64_t free_raw = free_space ? free_space(cache_dir) : fsutil::free_bytes(cache_dir);
  int64_t free = static_cast<int64_t>(std::min<uint64_t>(free_raw, std::numeric_limits<int64_t>::max()));
  const int64_t target = std::min(max_bytes, total - std::max<int64_t>(0, min_free_bytes - free));

  std::sort(media.begin(), media.end(), older);
  int64_t freed = 0;
  for (const Medium& m : media) {
    if (total - freed <= target) break;
    if (now - seconds(m.mtime) < min_idle_s) continue;  // in use by this or another job
    if (!still_idle(m.path, now, min_idle_s)) continue;
    if (::unlink(m.path.c_str()) == 0) freed += m.size;
  }
  return freed;
}

}  // namespace kovtan::capsule_runtime
