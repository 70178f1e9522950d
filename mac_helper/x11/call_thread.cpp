#include "mac_helper/x11/call_thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/clock.h"

namespace kovtan::mac_helper::x11 {

// Kept alive by the thread as well, so that a thread left behind never touches a destroyed owner.
struct CallThread::Shared {
  mutable std::mutex m;
  std::condition_variable wake, done;
  std::function<void()> task;
  bool pending = false;  // handed over, not started
  bool running = false;  // handed over, not finished
  bool quit = false;
};

CallThread::CallThread(std::function<bool()> stop) : shared_(std::make_shared<Shared>()), stop_(std::move(stop)) {
  thread_ = std::thread([s = shared_] {
    std::unique_lock<std::mutex> lock(s->m);
    for (;;) {
      s->wake.wait(lock, [&] { return s->quit || s->pending; });
      if (!s->pending) return;
      auto task = std::move(s->task);
      s->pending = false;
      lock.unlock();
      task();
      task = nullptr;  // what it held goes on this thread
      lock.lock();
      s->running = false;
      s->done.notify_all();
    }
  });
}

CallThread::~CallThread() {
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    if (shared_->running) {
      thread_.detach();
      return;
    }
    shared_->quit = true;
  }
  shared_->wake.notify_one();
  thread_.join();
}

bool CallThread::busy() const {
  std::lock_guard<std::mutex> lock(shared_->m);
  return shared_->running;
}

bool CallThread::run(std::function<void()> f, std::optional<double> until_s) {
  auto givenUp = [&] {
    return (stop_ && stop_()) || (until_s && kovtan::clock().monotonic_s() >= *until_s);
  };
  if (givenUp()) return false;
  std::unique_lock<std::mutex> lock(shared_->m);
  // Both waits look at the stop every 20 ms: it comes from a signal handler's flag, which cannot notify.
  while (shared_->running) {
    shared_->done.wait_for(lock, std::chrono::milliseconds(20));
    if (shared_->running && givenUp()) return false;
  }
  shared_->task = std::move(f);
  shared_->pending = shared_->running = true;
  shared_->wake.notify_one();
  while (shared_->running) {
    shared_->done.wait_for(lock, std::chrono::milliseconds(20));
    if (shared_->running && givenUp()) return false;
  }
  return true;
}

}  // namespace kovtan::mac_helper::x11
