#include "media_tools/stderr_drain.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "common/fd.h"
#include "common/pycompat.h"
#include "media_tools/child_text.h"

namespace kovtan::tools {

struct StderrDrain::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string bytes;
  bool done = false;
};

StderrDrain::StderrDrain(std::shared_ptr<process::Child> child) : state_(std::make_shared<State>()) {
  const int fd = child->stderr_fd();
  start(fd, std::move(child));
}

StderrDrain::StderrDrain(const process::Child& child) : state_(std::make_shared<State>()) {
  auto own = std::make_shared<UniqueFd>(::fcntl(child.stderr_fd(), F_DUPFD_CLOEXEC, 0));
  if (!*own) throw Error(std::string("cannot read a child's error output: ") + std::strerror(errno));
  const int fd = own->get();
  start(fd, std::move(own));
}

void StderrDrain::start(int fd, std::shared_ptr<const void> stream) {
  std::thread([st = state_, fd, stream = std::move(stream)] {
    char buf[4096];
    while (fd >= 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // end of stream, or a closed or failing stream: the thread just ends
      std::lock_guard<std::mutex> lock(st->mu);
      st->bytes.append(buf, static_cast<size_t>(n));
    }
    std::lock_guard<std::mutex> lock(st->mu);
    st->done = true;
    st->cv.notify_all();
  }).detach();
}

bool StderrDrain::wait_for(double seconds) {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return state_->done; });
}

std::string StderrDrain::bytes() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->bytes;
}

std::string StderrDrain::text() const { return decode_child_text(bytes()); }

std::string StderrDrain::tail(size_t n) const { return pycompat::last_code_points(text(), n); }

}  // namespace kovtan::tools
