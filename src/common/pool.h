// Runs a batch of tasks on a few threads and collects the results in submission order. When a task fails,
// tasks that have not started are dropped, running ones are waited for, and the exception of the first
// failing task in submission order is rethrown on the caller's thread.
// Thread-safety: run_ordered may be called from several threads at once; each call has its own threads.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace kovtan::pool {

namespace detail {
// Calls run(i) for i in [0, n) on min(max(workers, 1), n) threads, in starting order 0, 1, ...; returns
// when all have finished, or rethrows as described above.
void run_indexed(size_t workers, size_t n, const std::function<void(size_t)>& run);
}  // namespace detail

template <class R>
  requires(!std::is_void_v<R>)
std::vector<R> run_ordered(size_t workers, std::vector<std::function<R()>> tasks) {
  std::vector<std::optional<R>> slots(tasks.size());
  // Each slot is written by the one thread that ran its task and read after run_indexed has joined it.
  detail::run_indexed(workers, tasks.size(), [&](size_t i) { slots[i].emplace(tasks[i]()); });
  std::vector<R> results;
  results.reserve(slots.size());
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

void run_ordered(size_t workers, std::vector<std::function<void()>> tasks);

}  // namespace kovtan::pool
