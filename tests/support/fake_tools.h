// Test helpers around child programs: put the fake ffmpeg/ffprobe of tests/support/fake_bin first on PATH
// (hardware encoders this machine lacks; commands they do not fake reach the real programs), set
// environment variables for one test, and swap the process-wide child launcher to see or shape launches.
// Thread-safety: construct and destroy on the test's main thread while no other thread starts children.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"

namespace kovtan::testing {

// The folder of the fake programs.
std::string fake_bin_dir();

// Sets (or with nullopt unsets) one environment variable and restores the old value on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Puts fake_bin first on PATH and tells the fakes where the real ffmpeg and ffprobe are.
class FakeToolsOnPath {
 public:
  FakeToolsOnPath();

 private:
  ScopedEnv real_ffmpeg_;
  ScopedEnv real_ffprobe_;
  ScopedEnv path_;
};

// Installs a launcher for the life of the object and puts the previous one back.
class ScopedLauncher {
 public:
  explicit ScopedLauncher(process::Launcher launcher);
  ~ScopedLauncher();
  ScopedLauncher(const ScopedLauncher&) = delete;
  ScopedLauncher& operator=(const ScopedLauncher&) = delete;

 private:
  process::Launcher previous_;
};

// Passes every launch on to the launcher that was current when it was made, and remembers the argument
// lists it was asked to start.
class LaunchRecorder {
 public:
  LaunchRecorder();
  size_t count() const;
  std::vector<std::vector<std::string>> commands() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> commands_;
  ScopedLauncher scoped_;
};

// The full path of `program` on PATH as it is now; throws std::runtime_error when it is not there.
std::string find_on_path(const std::string& program);

}  // namespace kovtan::testing
