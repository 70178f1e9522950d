// Drains a long-running child's standard error on a background thread, so the child never stalls on a full
// pipe, and keeps every byte for the message of a failed run. The thread is detached (it never holds up
// the process's exit) and owns a share of the child, so the pipe stays valid however long it reads.
// Thread-safety: the drain appends under a lock; text() and tail() take a consistent copy at any time.
#pragma once

#include <memory>
#include <string>

#include "common/process.h"

namespace kovtan::compositing {

class StderrDrain {
 public:
  // Starts reading `child`'s stderr pipe in pieces of at most 4096 bytes until it ends or fails.
  explicit StderrDrain(std::shared_ptr<process::Child> child);

  // Waits up to `seconds` for the pipe to end; true when it has.
  bool wait_for(double seconds);
  // Everything read so far, as UTF-8 (invalid bytes shown as U+FFFD, carriage returns as line feeds).
  std::string text() const;
  // The last `n` characters of text().
  std::string tail(size_t n) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kovtan::compositing
