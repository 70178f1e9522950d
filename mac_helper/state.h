// The helper's process-wide state and the small pieces every mode shares: the failure type `Fail`, the
// line writer `emit`, the clock readings `nowMs`/`sleepMs` and the orphan check. `State` is built once by
// the entry point and passed to every operation. Thread-safety: none; the helper is single-threaded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "mac_helper/platform.h"

namespace kovtan::mac_helper {

// A command's failure: one sentence for the user. The message is kept whole (what() stops at a NUL, a
// command word read from JSON may hold one).
class Fail : public std::runtime_error {
 public:
  explicit Fail(const std::string& message) : std::runtime_error(message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

inline const char* const kSelfDrive = "The agent cannot drive Kovtan itself.";
inline const char* const kWindowClosed = "That window has closed.";

struct LastDown {
  double time_s = 0;
  Point point;
  int64_t count = 0;
};

// Where output lines go; each line is handed over whole (the real writer uses one write per line).
using LineSink = std::function<void(const std::string&)>;

struct State {
  State(Platform& p, LineSink out) : platform(p), sink(std::move(out)) {}

  Platform& platform;
  LineSink sink;
  int32_t ownPid = -1;
  std::vector<Element> refs;
  bool buttonHeld = false;
  uint64_t heldFlags = 0;
  // Keys other than the four modifiers that a `key` command pressed and none has released yet (macOS key
  // codes), so that the end of the session lets go of them too.
  std::set<uint16_t> heldKeys;
  std::optional<LastDown> lastDown;
  std::vector<std::string> args;
  // The parent at start: the parent is gone once getppid() answers anything else (an orphan may be
  // adopted by a subreaper rather than by pid 1).
  int32_t startParent = 0;
  // True once the process has been asked to stop (a signal, or the end of the input a moment ago): the
  // command in progress ends at its next step (a `text` at the next character, a wait at once).
  std::function<bool()> stopRequested;
};

// Writes one line (newline added by the sink).
void emit(State& st, const std::string& line);
// Wall-clock milliseconds since the Unix epoch, truncated.
int64_t nowMs();
void sleepMs(uint32_t ms);
// True once the process has been asked to stop.
bool stopping(State& st);
// Sleeps `ms`, less when the process is asked to stop meanwhile.
void pauseMs(State& st, uint32_t ms);
// True once the parent that started the helper is gone.
bool orphaned(State& st);

// The pointer, (0, 0) when it cannot be read.
Point pointer(State& st);
bool leftDown(State& st);

// Truncation toward zero of a coordinate, as every written coordinate is.
long long trunc_ll(double v);

}  // namespace kovtan::mac_helper
