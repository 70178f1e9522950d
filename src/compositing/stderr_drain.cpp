#include "compositing/stderr_drain.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/pycompat.h"
#include "media_tools/child_text.h"

namespace kovtan::compositing {

struct StderrDrain::State {
  std::shared_ptr<process::Child> child;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string bytes;
  bool done = false;
};

StderrDrain::StderrDrain(std::shared_ptr<process::Child> child) : state_(std::make_shared<State>()) {
  state_->child = std::move(child);
  std::thread([st = state_] {
    const int fd = st->child->stderr_fd();
    char buf[4096];
    while (fd >= 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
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

std::string StderrDrain::text() const {
  std::string copy;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    copy = state_->bytes;
  }
  return tools::decode_child_text(copy);
}

std::string StderrDrain::tail(size_t n) const { return pycompat::last_code_points(text(), n); }

}  // namespace kovtan::compositing
