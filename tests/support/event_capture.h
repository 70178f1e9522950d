// Event lines of a driver run in the test's own process: while an EventCapture lives, the engine writes its
// events to a file, which events() reads back. Header-only, for the binaries that link the engine.
// Thread-safety: construct, clear and destroy on the test's main thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/events.h"

namespace kovtan::testing {

class EventCapture {
 public:
  explicit EventCapture(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path_);
    engine::set_event_fd(fd_);
  }
  ~EventCapture() {
    engine::set_event_fd(-1);
    ::close(fd_);
  }
  EventCapture(const EventCapture&) = delete;
  EventCapture& operator=(const EventCapture&) = delete;

  // Forgets the events written so far.
  void clear() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) throw std::runtime_error("cannot clear " + path_);
  }
  std::vector<Json> events() const {
    std::ifstream in(path_);
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse_strict(line));
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace kovtan::testing
