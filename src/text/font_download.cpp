// The family registry's download cache: choosing the cache folder, and fetching a family's file into it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "common/fsutil.h"
#include "common/http_memory.h"
#include "common/log.h"
#include "common/pycompat.h"
#include "common/whole_file.h"
#include "text/font_registry.h"

namespace kovtan::font_registry {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRepositoryPath = "/google/fonts/main/";
// The slowest download still worth waiting for, as for media downloads.
constexpr long kMinRateBytesPerS = 1024;

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal numbers.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == host.npos ? host.npos : dot - start);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != part.npos) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == host.npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') return host.back() == ']' && host.find_first_not_of("[]0123456789abcdefABCDEF:.") == host.npos;
  return host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") == host.npos;
}

// Where a file name from the index may go: one plain name, never a path.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == name.npos &&
         name.find('\\') == name.npos && name.find('\0') == name.npos;
}

// A licence folder is one path segment of the request address.
bool plain_licence(const std::string& licence) {
  return !licence.empty() && licence != "." && licence != ".." &&
         licence.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.") ==
             licence.npos;
}

// The content of a cached font: a regular file of more than kMinFontBytes and at most kMaxFontBytes,
// opened without following a link or waiting on a pipe; nullopt for anything else.
std::optional<std::string> read_cached_font(const std::string& path) {
  try {
    std::string bytes =
        fsutil::read_whole_file(path, {.max_bytes = motion_graphics::kMaxFontBytes, .follow_links = false});
    if (bytes.size() <= kMinFontBytes) return std::nullopt;
    return bytes;
  } catch (const fsutil::WholeFileError&) {
    return std::nullopt;
  }
}

[[noreturn]] void refuse_cache(const std::string& path, const std::string& why, int err = EPERM) {
  throw std::system_error(err, std::generic_category(), "the font cache " + path + " " + why);
}

// The fallback cache: made 0700 when missing; an existing one must be a plain folder of this user that no
// one else may enter, or fonts planted by someone else would be loaded.
void make_private_cache(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) refuse_cache(path, "cannot be made", errno);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) refuse_cache(path, "cannot be examined", errno);
  if (!S_ISDIR(st.st_mode)) refuse_cache(path, "is not a plain folder", ENOTDIR);
  if (st.st_uid != ::geteuid()) refuse_cache(path, "belongs to another user");
  if ((st.st_mode & 077) != 0) refuse_cache(path, "is open to other users");
}

// A cache folder that is a link would have fonts read from, and written to, wherever it points.
void refuse_link(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) refuse_cache(path, "is a link", ELOOP);
}

// A family folder in the cache must be a folder of its own (see refuse_link). A missing one is fine (it is
// made next).
void require_plain_folder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    refuse_cache(path, "cannot be examined", errno);
  }
  if (!S_ISDIR(st.st_mode)) refuse_cache(path, "is not a plain folder", ENOTDIR);
}

}  // namespace

std::string check_raw_base(std::string_view value) {
  std::string v(value);
  while (!v.empty() && v.back() == '/') v.pop_back();
  std::string lowered = pycompat::lower(v);
  bool https = lowered.rfind("https://", 0) == 0;
  bool http = lowered.rfind("http://", 0) == 0;
  if (!https && !http) throw std::invalid_argument("the font raw base must be an https address");
  std::string authority = v.substr(https ? 8 : 7);
  if (authority.find_first_of("/?#@ \t\r\n") != std::string::npos)
    throw std::invalid_argument("the font raw base must be a scheme and a host only");
  std::string host = authority;
  if (std::size_t colon = authority.rfind(':');
      colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    std::string port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535)
      throw std::invalid_argument("the font raw base has a bad port");
    host = authority.substr(0, colon);
  }
  if (!valid_host(host)) throw std::invalid_argument("the font raw base has a bad host");
  if (http && !is_loopback_host(pycompat::lower(host)))
    throw std::invalid_argument("the font raw base may use http only for a loopback host");
  return v;
}

std::string _quote_filename(std::string_view filename) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : filename) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '.' || c == '-' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string FamilyRegistry::file_url(const std::string& licence, const std::string& slug,
                                     const std::string& filename) const {
  return raw_base_ + std::string(kRepositoryPath) + licence + "/" + slug + "/" + _quote_filename(filename);
}

std::string FamilyRegistry::_resolve_cache_dir() {
  if (cache_dir_) {
    // A fallback that failed its checks is checked again rather than used.
    if (!cache_dir_checked_) {
      make_private_cache(*cache_dir_);
      cache_dir_checked_ = true;
    }
    return *cache_dir_;
  }
  fs::path primary = fs::path(settings_.fonts_dir) / "_cache";
  // Refused like a family folder that is a link: the probe and every download would go where it points.
  // Anything else that is no folder fails the probe and leads to the fallback, as an unwritable one does.
  refuse_link(primary.string());
  try {
    fs::create_directories(primary);
    refuse_link(primary.string());
    fs::path probe = primary / ".write_probe";
    {
      std::ofstream out(probe, std::ios::binary | std::ios::trunc);
      out << 'x';
      out.close();
      if (!out) throw fs::filesystem_error("cannot write", probe, std::make_error_code(std::errc::io_error));
    }
    fs::remove(probe);
    cache_dir_ = primary.string();
    cache_dir_checked_ = true;
  } catch (const fs::filesystem_error&) {
    cache_dir_ = (fs::path(settings_.temp_dir()) / ("mardelo_font_cache-" + std::to_string(::geteuid()))).string();
    make_private_cache(*cache_dir_);
    cache_dir_checked_ = true;
  }
  return *cache_dir_;
}

bool FamilyRegistry::cached_file_usable(const std::string& path) {
  if (verified_files_.count(path) != 0) return true;
  // A link is no cached file, wherever it points: a fresh download replaces it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= static_cast<off_t>(kMinFontBytes))
    return false;
  const std::optional<std::string> bytes = read_cached_font(path);
  if (!bytes || !motion_graphics::Font::opens(*bytes)) {
    // Damaged on disk, cut short or beyond any font's size: reused, it would draw nothing (or fill the
    // memory) in this job and every later one.
    log::get("text")->warn("the cached font {} is damaged or too large; it is discarded and fetched again", path);
    std::error_code ignored;
    fs::remove(path, ignored);
    return false;
  }
  verified_files_.insert(path);
  return true;
}

// One request; true when a font was stored at `target`.
bool FamilyRegistry::fetch(const std::string& url, const std::string& target) {
  http::MemoryGetOptions options;
  options.headers = {{"User-Agent", "Mozilla/5.0"}};
  options.step_timeout_s = settings_.download_timeout_s;
  // The drawing thread waits for the whole file: a peer that keeps trickling must not hold it longer.
  options.deadline_s = settings_.download_timeout_s;
  options.min_rate_bytes_per_s = kMinRateBytesPerS;
  options.cancelled = settings_.cancelled;
  options.max_body_bytes = motion_graphics::kMaxFontBytes;
  http::Response r = http::get_to_memory(url, options);
  auto logger = log::get("text");
  if (!r.ok()) {
    logger->warn("font download failed: {}", r.error);
    return false;
  }
  if (!r.success()) {
    logger->warn("font download failed: GET {}: HTTP {}", http::redact_url(url), r.status);
    return false;
  }
  if (r.body.size() < kMinFontBytes || !motion_graphics::Font::opens(r.body)) {
    logger->warn("font download failed: GET {}: the answer is not a font", http::redact_url(url));
    return false;
  }
  try {
    fsutil::atomic_write(target, r.body);
  } catch (const std::exception& e) {
    logger->warn("font download failed: {}", e.what());
    return false;
  }
  verified_files_.insert(target);
  return true;
}

std::optional<std::string> FamilyRegistry::_download(const std::string& slug, const std::string& filename) {
  if (failed_.count(slug) != 0) return std::nullopt;
  const Json* entry = index_entry(slug);
  if (entry == nullptr) return std::nullopt;
  std::string licence = "ofl";
  if (auto l = entry->find("license"); l != entry->end()) {
    if (!l->is_string()) throw std::runtime_error("the font index entry of '" + slug + "' has a bad licence");
    licence = l->get<std::string>();
  }
  // Names from the index become a path under the cache and a segment of an address: nothing else.
  if (!plain_file_name(filename) || !plain_licence(licence) || slug.empty()) return std::nullopt;

  fs::path folder = fs::path(_resolve_cache_dir()) / slug;
  std::string target = (folder / filename).string();
  require_plain_folder(folder.string());
  if (cached_file_usable(target)) return target;
  fs::create_directories(folder);
  require_plain_folder(folder.string());
  if (raw_base_.empty() || !fetch(file_url(licence, slug, filename), target)) {
    failed_.insert(slug);
    return std::nullopt;
  }
  return target;
}

}  // namespace kovtan::font_registry
