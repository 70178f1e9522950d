// Interruptions of a running job. While an InterruptionGuard lives, SIGINT, SIGTERM and SIGHUP run its
// clean-up on a watcher thread (never inside the signal handler, where almost nothing is safe), and then the
// interruption goes on: the signal's default action is restored and the signal raised again, so the
// process ends by it as the sender expects. Signals that arrive while no guard lives take their default
// action at once. Thread-safety: one guard at a time (a job per process); the clean-up runs at most once
// per guard and may run on the watcher thread while the job's own threads keep going.
#pragma once

#include <functional>

namespace kovtan::engine_main {

class InterruptionGuard {
 public:
  explicit InterruptionGuard(std::function<void()> cleanup);
  // Disarms the clean-up, waiting for one under way (the process ends right after it). The dispositions
  // stay until the job's scope puts back what the process had before the job; a signal in between takes
  // its default action, as with no guard.
  ~InterruptionGuard();
  InterruptionGuard(const InterruptionGuard&) = delete;
  InterruptionGuard& operator=(const InterruptionGuard&) = delete;
};

}  // namespace kovtan::engine_main
