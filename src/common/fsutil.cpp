#include "common/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/fd.h"

namespace kovtan::fsutil {
namespace fs = std::filesystem;

namespace {

constexpr size_t kCopyChunk = 1 << 20;

std::string errno_text(int err) { return std::strerror(err); }

// A file created beside a target under a hidden temporary name. Unless released, the destructor closes
// and removes it, so a failure on any path leaves nothing behind.
class TempFile {
 public:
  explicit TempFile(const std::string& target, mode_t mode = 0666) {
    fs::path t(target);
    fs::path dir = t.parent_path();
    std::string base = t.filename().string();
    if (base.empty()) throw Error("cannot write " + target + ": not a file name");
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rd()));
      path_ = (dir / ("." + base + ".tmp-" + suffix)).string();
      fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
      if (fd_) return;
      if (errno != EEXIST) break;
    }
    int err = errno;
    path_.clear();
    throw Error("cannot write " + target + ": " + errno_text(err));
  }
  ~TempFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // fsync and close; returns 0 or an errno value.
  int finish() {
    int err = ::fsync(fd_.get()) == 0 ? 0 : errno;
    if (const int closing = fd_.reset(); err == 0) err = closing;
    return err;
  }
  // Renames the finished file over `target`; afterwards nothing is removed by the destructor.
  int rename_to(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
    path_.clear();
    return 0;
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

// Makes a rename durable; a folder that cannot be opened or synced is not worth failing a delivery for.
void sync_parent_dir(const std::string& target) {
  std::string dir = fs::path(target).parent_path().string();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void finish_and_rename(TempFile& tmp, const std::string& target) {
  if (int err = tmp.finish()) throw Error("cannot write " + target + ": " + errno_text(err));
  if (int err = tmp.rename_to(target)) throw Error("cannot write " + target + ": " + errno_text(err));
  sync_parent_dir(target);
}

// The source of a copy: open, a regular file, with its mode.
struct CopySource {
  UniqueFd fd;
  mode_t mode = 0;
  explicit CopySource(const std::string& src) : fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (!fd) throw Error("cannot read " + src + ": " + errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw Error("cannot read " + src + ": " + errno_text(errno));
    if (!S_ISREG(st.st_mode)) throw Error("cannot deliver " + src + ": not a regular file");
    mode = st.st_mode & 07777;
  }
};

// Copies all of `in` into `out`, which takes the source's mode (the umask applied at creation must not
// change it). Throws kovtan::Error naming `src` or `dest`.
void copy_bytes(const CopySource& in, int out, const std::string& src, const std::string& dest) {
  ::fchmod(out, in.mode);
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    ssize_t n = ::read(in.fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("cannot read " + src + ": " + errno_text(errno));
    }
    if (n == 0) break;
    if (int err = write_all(out, buf.data(), static_cast<size_t>(n)))
      throw Error("cannot write " + dest + ": " + errno_text(err));
  }
}

// Copies `src` under a temporary name beside `target` and renames it into place.
void copy_into_place(const std::string& src, const std::string& target) {
  CopySource in(src);
  TempFile tmp(target, in.mode);
  copy_bytes(in, tmp.fd(), src, target);
  finish_and_rename(tmp, target);
}

// Copies `src` into `part`, the empty file reserve_part made for this delivery, while it is still that file:
// anything swapped in there (a link above all) is never opened for writing. On failure the part is removed.
void copy_into_reserved_file(const std::string& src, const std::string& part) {
  try {
    CopySource in(src);
    UniqueFd out(::open(part.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!out || ::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size != 0 ||
        st.st_uid != ::geteuid())
      throw Error("cannot write " + part + ": it is no longer this delivery's own part file");
    copy_bytes(in, out.get(), src, part);
    int err = ::fsync(out.get()) == 0 ? 0 : errno;
    if (const int closing = out.reset(); err == 0) err = closing;
    if (err != 0) throw Error("cannot write " + part + ": " + errno_text(err));
  } catch (...) {
    ::unlink(part.c_str());
    throw;
  }
}

// Flushes a finished file before it is renamed into place; a failure here surfaces later anyway.
void sync_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The folder part of a path: up to and including its last "/", with trailing slashes then dropped unless it
// is all slashes; "" for a bare name.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  std::string head = path.substr(0, slash + 1);
  const size_t last = head.find_last_not_of('/');
  return last == std::string::npos ? head : head.substr(0, last + 1);
}

std::mutex& temp_mutex() {
  static std::mutex mu;
  return mu;
}
std::string& temp_override() {
  static std::string dir;
  return dir;
}

}  // namespace

void atomic_write(const std::string& target, std::string_view data) {
  TempFile tmp(target);
  if (int err = write_all(tmp.fd(), data.data(), data.size()))
    throw Error("cannot write " + target + ": " + errno_text(err));
  finish_and_rename(tmp, target);
}

void deliver(const std::string& src_file, const std::string& target) {
  sync_file(src_file);
  if (::rename(src_file.c_str(), target.c_str()) == 0) {
    sync_parent_dir(target);
    return;
  }
  int err = errno;
  if (err != EXDEV) throw Error("cannot move " + src_file + " to " + target + ": " + errno_text(err));
  copy_into_place(src_file, target);
  ::unlink(src_file.c_str());
}

std::string reserve_part(const std::string& target, const std::string& suffix) {
  std::string pattern = target + ".XXXXXX" + suffix;
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  UniqueFd fd(::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
  if (!fd) throw Error("cannot create a part file beside " + target + ": " + errno_text(errno));
  return std::string(buf.data());
}

void deliver_through_reserved(const std::string& src_file, const std::string& part, const std::string& target) {
  sync_file(src_file);
  bool copied = false;
  if (::rename(src_file.c_str(), part.c_str()) != 0) {
    const int err = errno;
    if (err != EXDEV) {
      ::unlink(part.c_str());
      throw Error("cannot move " + src_file + " to " + part + ": " + errno_text(err));
    }
    copy_into_reserved_file(src_file, part);
    copied = true;
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(part.c_str());
    throw FinalRenameError("cannot move " + part + " to " + target + ": " + errno_text(err), err);
  }
  sync_parent_dir(target);
  if (copied) ::unlink(src_file.c_str());
}

std::optional<std::string> keep_aside(const std::string& target, const std::string& suffix) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char random[16];
    std::snprintf(random, sizeof random, "%08x", static_cast<unsigned>(rd()));
    const std::string aside = target + "." + random + suffix;
    if (::link(target.c_str(), aside.c_str()) == 0) return aside;
    if (errno == EEXIST) continue;
    if (errno == ENOENT) return std::nullopt;  // gone meanwhile: nothing to keep
    if (errno != EPERM && errno != EMLINK && errno != ENOTSUP && errno != EOPNOTSUPP) break;
    // No hard links here: a copy of the bytes does the same.
    const std::string copy = reserve_part(target, suffix);
    copy_into_reserved_file(target, copy);
    return copy;
  }
  throw Error("cannot keep the file at " + target + " while it is replaced: " + errno_text(errno));
}

std::string make_private_dir(const std::string& parent, const std::string& prefix) {
  if (prefix.find('/') != std::string::npos)
    throw Error("cannot create a work folder: the prefix '" + prefix + "' contains a '/'");
  std::error_code ec;
  fs::path base = fs::absolute(parent.empty() ? fs::path(".") : fs::path(parent), ec);
  if (ec) throw Error("cannot create a work folder in " + parent + ": " + ec.message());
  fs::create_directories(base, ec);
  if (ec) throw Error("cannot create " + base.string() + ": " + ec.message());
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr)
    throw Error("cannot create a work folder in " + base.string() + ": " + errno_text(errno));
  return fs::path(buf.data()).lexically_normal().string();
}

void remove_tree(const std::string& path) noexcept {
  try {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!ec) return;
    // A folder without write or search permission (ours, made read-only) blocks removal of its entries:
    // open them up, from the top down, and try once more.
    if (fs::is_directory(fs::symlink_status(path, ec)))
      fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    std::error_code walk_ec;
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied,
                                                    walk_ec);
         !walk_ec && it != fs::recursive_directory_iterator(); it.increment(walk_ec)) {
      std::error_code entry_ec;
      if (it->symlink_status(entry_ec).type() == fs::file_type::directory)
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, entry_ec);
    }
    fs::remove_all(path, ec);
  } catch (...) {
    // Best effort by contract.
  }
}

ScopedDir::ScopedDir(const std::string& prefix) : ScopedDir(temp_dir(), prefix) {}

ScopedDir::ScopedDir(const std::string& parent, const std::string& prefix)
    : path_(make_private_dir(parent, prefix)) {}

ScopedDir::~ScopedDir() {
  if (!path_.empty()) remove_tree(path_);
}

ScopedDir::ScopedDir(ScopedDir&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}

ScopedDir& ScopedDir::operator=(ScopedDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) remove_tree(path_);
    path_ = std::exchange(other.path_, std::string());
  }
  return *this;
}

std::string ScopedDir::file(const std::string& name) const { return (fs::path(path_) / name).string(); }

std::string temp_dir() {
  {
    std::lock_guard lock(temp_mutex());
    if (!temp_override().empty()) return temp_override();
  }
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') return env;
  return "/tmp";
}

void set_temp_dir(const std::string& path) {
  std::lock_guard lock(temp_mutex());
  temp_override() = path;
}

std::string temp_dir_setting() {
  std::lock_guard lock(temp_mutex());
  return temp_override();
}

std::string volume_probe(const std::string& path, const std::function<bool(const std::string&)>& exists) {
  const auto found = [&](const std::string& p) { return exists ? exists(p) : device_at(p).has_value(); };
  std::string probe = path;
  while (!probe.empty() && !found(probe)) {
    std::string parent = parent_of(probe);
    if (parent == probe) break;  // the root
    probe = std::move(parent);
  }
  return probe;
}

uint64_t free_bytes(const std::string& path) {
  const std::string probe = volume_probe(path);
  if (probe.empty()) throw Error("cannot find the volume of " + path);
  struct statvfs vfs {};
  if (::statvfs(probe.c_str(), &vfs) != 0)
    throw Error("cannot measure the free space of " + probe + ": " + errno_text(errno));
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

std::optional<dev_t> device_at(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

std::optional<dev_t> device_of(const std::string& path) { return device_at(volume_probe(path)); }

}  // namespace kovtan::fsutil
