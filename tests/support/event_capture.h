// Event lines of a driver run in the test's own process: while an EventCapture lives, the engine writes its
// events to a file, which events() reads back; while an EventPipe lives, to a pipe, which take() reads back
// as written. Header-only, for the binaries that link the engine.
// Thread-safety: construct, clear, take and destroy on the test's main thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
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

// For tests whose events fit in the pipe's buffer: nothing reads the pipe before take().
class EventPipe {
 public:
  EventPipe() {
    if (::pipe(fds_) != 0) throw std::runtime_error("cannot open a pipe for the events");
    engine::set_event_fd(fds_[1]);
  }
  ~EventPipe() {
    engine::set_event_fd(-1);
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  EventPipe(const EventPipe&) = delete;
  EventPipe& operator=(const EventPipe&) = delete;

  // Ends the capture (later events go to standard output) and returns the text written so far.
  std::string take() {
    engine::set_event_fd(-1);
    ::close(fds_[1]);
    fds_[1] = -1;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace kovtan::testing
