#include "common/work_dirs.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/fsutil.h"

namespace kovtan::fsutil {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOwnerFile = ".owner";
// How old a folder without its owner file must be before it counts as abandoned.
constexpr double kUnfinishedGraceS = 10.0;

// The kernel's start time of `pid` (clock ticks since boot), or nullopt when no such process runs.
std::optional<unsigned long long> start_time_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // Fields after the command name, which may itself hold spaces and parentheses: state is the first, the
  // start time the twentieth.
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  for (int i = 0; i < 20 && rest >> field; ++i) {
  }
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(field);
}

// Whether the folder was last changed more than kUnfinishedGraceS ago.
bool older_than_grace(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  const struct timespec changed = st.st_mtim;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec - changed.tv_sec) + (now.tv_nsec - changed.tv_nsec) / 1e9 > kUnfinishedGraceS;
}

bool owner_is_gone(const fs::path& folder) {
  std::error_code ec;
  // A job stopped between making its folder and its owner file leaves a folder that no one will ever own.
  // One still being made gains its owner within milliseconds; the grace keeps it from being taken for that.
  if (fs::symlink_status(folder / kOwnerFile, ec).type() == fs::file_type::not_found) return older_than_grace(folder);
  std::ifstream in(folder / kOwnerFile);
  long long pid = 0;
  unsigned long long started = 0;
  if (!(in >> pid >> started) || pid <= 0) return false;  // unreadable: not ours to judge
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  std::optional<unsigned long long> now = start_time_of(static_cast<pid_t>(pid));
  return now && *now != started;  // the pid runs again, for another process
}

}  // namespace

std::string make_owned_work_dir(const std::string& parent, const std::string& prefix) {
  std::string dir = make_private_dir(parent, prefix);
  const pid_t self = ::getpid();
  atomic_write((fs::path(dir) / kOwnerFile).string(),
               std::to_string(self) + " " + std::to_string(start_time_of(self).value_or(0)) + "\n");
  return dir;
}

int remove_abandoned_work_dirs(const std::string& parent, const std::string& prefix) noexcept {
  int removed = 0;
  try {
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind(prefix, 0) != 0) continue;
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
      if (!owner_is_gone(it->path())) continue;
      remove_tree(it->path().string());
      ++removed;
    }
  } catch (...) {
    // Best effort: an old folder left now is found by the next job.
  }
  return removed;
}

}  // namespace kovtan::fsutil
