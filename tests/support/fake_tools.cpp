#include "support/fake_tools.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include "support/test_paths.h"

namespace kovtan::testing {

std::string fake_bin_dir() { return kovtan::testing::source_dir() + "/tests/support/fake_bin"; }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(pos, end - pos);
    pos = end + 1;
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(program + " is not on PATH");
}

FakeToolsOnPath::FakeToolsOnPath()
    : real_ffmpeg_("FAKE_REAL_FFMPEG", find_on_path("ffmpeg")),
      real_ffprobe_("FAKE_REAL_FFPROBE", find_on_path("ffprobe")),
      path_("PATH", fake_bin_dir() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")) {}

ScopedLauncher::ScopedLauncher(process::Launcher launcher) : previous_(process::get_launcher()) {
  process::set_launcher(std::move(launcher));
}

ScopedLauncher::~ScopedLauncher() { process::set_launcher(previous_); }

LaunchRecorder::LaunchRecorder()
    : scoped_([this, next = process::get_launcher()](std::vector<std::string> args, process::LaunchOptions opts) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          commands_.push_back(args);
        }
        return next(std::move(args), std::move(opts));
      }) {}

size_t LaunchRecorder::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_.size();
}

std::vector<std::vector<std::string>> LaunchRecorder::commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

}  // namespace kovtan::testing
