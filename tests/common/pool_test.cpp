#include "common/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace kovtan::pool {
namespace {

// A count that tasks can wait on reaching a value.
class Counter {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  void wait_for(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(Pool, ResultsComeInSubmissionOrderWhateverOrderTasksFinish) {
  // Task 0 finishes last: it waits for every other task to have finished.
  constexpr int kTasks = 8;
  Counter finished;
  std::vector<std::function<std::string()>> tasks;
  tasks.push_back([&] {
    finished.wait_for(kTasks - 1);
    return std::string("t0");
  });
  for (int i = 1; i < kTasks; ++i) {
    tasks.push_back([&finished, i] {
      finished.add();
      return "t" + std::to_string(i);
    });
  }
  std::vector<std::string> out = run_ordered(3, std::move(tasks));
  EXPECT_EQ(out, (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"}));
}

TEST(Pool, EmptyBatchAndMoveOnlyResults) {
  EXPECT_TRUE(run_ordered(4, std::vector<std::function<int()>>{}).empty());
  std::vector<std::function<std::unique_ptr<int>()>> tasks = {[] { return std::make_unique<int>(5); }};
  auto out = run_ordered(0, std::move(tasks));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(*out[0], 5);
}

TEST(Pool, FirstFailureInSubmissionOrderIsRethrown) {
  // Task 3 fails first in time; task 1 fails afterwards but comes first in order.
  std::promise<void> three_failing;
  std::shared_future<void> three_failed = three_failing.get_future().share();
  std::vector<std::function<int()>> tasks = {
      [] { return 0; },
      [&]() -> int {
        three_failed.wait();
        throw std::runtime_error("task 1");
      },
      [] { return 2; },
      [&]() -> int {
        three_failing.set_value();
        throw std::runtime_error("task 3");
      },
  };
  try {
    run_ordered(4, std::move(tasks));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 1");
  }
}

TEST(Pool, AfterAFailureUnstartedTasksNeverRunAndRunningOnesFinish) {
  std::atomic<bool> running_one_finished{false};
  std::promise<void> failing;
  std::shared_future<void> about_to_fail = failing.get_future().share();
  std::vector<std::function<void()>> tasks = {
      [&] {
        about_to_fail.wait();
        running_one_finished = true;
      },
      [&] {
        failing.set_value();
        throw std::invalid_argument("bad clip");
      },
  };
  for (int i = 0; i < 6; ++i) tasks.push_back([] {});
  EXPECT_THROW(run_ordered(2, std::move(tasks)), std::invalid_argument);
  EXPECT_TRUE(running_one_finished) << "returned while a task was still running";

  // With one worker the order of events is fixed: nothing after the failing task may start.
  std::atomic<int> later_runs{0};
  std::vector<std::function<void()>> sequential = {[] {}, [] { throw std::invalid_argument("bad"); }};
  for (int i = 0; i < 6; ++i) sequential.push_back([&] { ++later_runs; });
  EXPECT_THROW(run_ordered(1, std::move(sequential)), std::invalid_argument);
  EXPECT_EQ(later_runs, 0);
}

TEST(Pool, NeverMoreThreadsThanWorkersOrTasks) {
  struct Case {
    size_t workers;
    int tasks;
    int expected;  // the concurrency the pool must reach and never pass
  };
  for (const Case& c : {Case{3, 12, 3}, Case{8, 3, 3}, Case{1, 4, 1}, Case{0, 3, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.workers << " workers, " << c.tasks << " tasks");
    std::atomic<int> running{0}, peak{0};
    Counter started;
    std::mutex ids_mu;
    std::set<std::thread::id> ids;
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < c.tasks; ++i) {
      tasks.push_back([&, i] {
        int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        {
          std::lock_guard lock(ids_mu);
          ids.insert(std::this_thread::get_id());
        }
        started.add();
        // The first tasks hold their threads until the pool is full, so a pool with too many threads
        // would run later tasks alongside them.
        if (i < c.expected) started.wait_for(c.expected);
        --running;
      });
    }
    run_ordered(c.workers, std::move(tasks));
    EXPECT_EQ(peak.load(), c.expected);
    EXPECT_LE(ids.size(), static_cast<size_t>(c.expected));
  }
}

}  // namespace
}  // namespace kovtan::pool
