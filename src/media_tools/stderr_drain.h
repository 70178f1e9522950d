// Drains a long-running child's standard error on a background thread, so the child never stalls on a full
// pipe, and keeps every byte for the message of a failed run. The thread is detached (it never holds up
// the process's exit) and holds the stream it reads, so the pipe stays valid however long it reads: either
// a share of the child itself, or a descriptor of its own (a duplicate), which lets the child go (be killed
// and reaped when its owner drops it) while the drain reads on to the end of the stream.
// Thread-safety: the drain appends under a lock; bytes(), text() and tail() take a consistent copy at any
// time.
#pragma once

#include <memory>
#include <string>

#include "common/process.h"

namespace kovtan::tools {

class StderrDrain {
 public:
  // Starts reading `child`'s stderr pipe in pieces of at most 4096 bytes until it ends or fails; the thread
  // holds a share of the child.
  explicit StderrDrain(std::shared_ptr<process::Child> child);
  // The same, on a duplicate of the child's stderr descriptor that the thread owns and closes at the end.
  // Throws kovtan::Error when the descriptor cannot be duplicated.
  explicit StderrDrain(const process::Child& child);

  // Waits up to `seconds` for the pipe to end; true when it has.
  bool wait_for(double seconds);
  // Everything read so far, as the child wrote it.
  std::string bytes() const;
  // Everything read so far, as UTF-8 (invalid bytes shown as U+FFFD, carriage returns as line feeds).
  std::string text() const;
  // The last `n` characters of text().
  std::string tail(size_t n) const;

 private:
  struct State;
  void start(int fd, std::shared_ptr<const void> stream);

  std::shared_ptr<State> state_;
};

}  // namespace kovtan::tools
