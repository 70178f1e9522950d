#include "common/pool.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace kovtan::pool {
namespace detail {
namespace {

enum class Status { Waiting, Running, Done, Failed };

class Batch {
 public:
  Batch(size_t n, const std::function<void(size_t)>& run) : run_(run), status_(n), errors_(n) {}

  // A worker: takes the next task until none is left or the batch was stopped.
  void work() {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(mu_);
        if (stopped_ || next_ >= status_.size()) return;
        i = next_++;
        status_[i] = Status::Running;
      }
      std::exception_ptr error;
      try {
        run_(i);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(mu_);
      status_[i] = error ? Status::Failed : Status::Done;
      errors_[i] = error;
      // Once any task has failed the batch fails, whichever failure comes first in order; nothing new
      // is worth starting. Tasks start in order, so every task before this one has already started.
      if (error) stopped_ = true;
      changed_.notify_all();
    }
  }

  // Waits for task i to finish; returns its exception, if any. Only valid for tasks that will run.
  std::exception_ptr collect(size_t i) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return status_[i] == Status::Done || status_[i] == Status::Failed; });
    return errors_[i];
  }

 private:
  const std::function<void(size_t)>& run_;
  std::mutex mu_;
  std::condition_variable changed_;
  size_t next_ = 0;
  bool stopped_ = false;
  std::vector<Status> status_;
  std::vector<std::exception_ptr> errors_;
};

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
}

}  // namespace

void run_indexed(size_t workers, size_t n, const std::function<void(size_t)>& run) {
  if (n == 0) return;
  size_t count = std::min(std::max<size_t>(workers, 1), n);
  Batch batch(n, run);
  std::vector<std::thread> threads;
  threads.reserve(count);
  try {
    for (size_t t = 0; t < count; ++t) threads.emplace_back([&batch] { batch.work(); });
  } catch (...) {
    // Fewer threads than asked for still finish the batch; none at all cannot.
    if (threads.empty()) throw;
  }
  // Collecting in order means the first failure in submission order wins, even when a later task failed
  // earlier in time. When task i has failed, every task after it is either finished, failed or dropped.
  for (size_t i = 0; i < n; ++i) {
    if (std::exception_ptr error = batch.collect(i)) {
      join_all(threads);
      std::rethrow_exception(error);
    }
  }
  join_all(threads);
}

}  // namespace detail

void run_ordered(size_t workers, std::vector<std::function<void()>> tasks) {
  detail::run_indexed(workers, tasks.size(), [&](size_t i) { tasks[i](); });
}

}  // namespace kovtan::pool
