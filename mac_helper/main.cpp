// kovtan-mac-helper on an X11 display: the core over the X11 platform, lines written to standard output
// with one write each, desktop commands read from standard input (line_reader.h). SIGINT, SIGTERM and SIGHUP
// end a desktop session at once: the command in progress stops at its next step (a text at the next
// character, a wait at once), every key and button still held is let go of, and the process exits within a
// second. The end of the input ends the session too; a command in progress then has a moment to finish (one
// written just before the input closed is carried out), then stops the same way, also within a second.
// Borrowed keycodes whose windows have not read them by then stay recorded for the next helper. A watch on a
// thread of its own makes sure of the second even when the helper's thread is stuck on the X server; only
// while another client holds the server and something of ours is still down does it wait longer, a few
// seconds, for the chance to let go of it (what it cannot let go of stays recorded for the next helper).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/fd.h"
#include "common/process.h"
#include "mac_helper/cli.h"
#include "mac_helper/line_reader.h"
#include "mac_helper/x11/x11_platform.h"

namespace {

std::atomic<bool> g_stop{false};  // set by the signal handler, read by the watch's thread too
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler may only store to a lock-free atomic");
int g_no_input = -1;         // /dev/null, opened before the handlers are installed
int g_wake[2] = {-1, -1};    // a pipe the handler writes to, so that the watch sleeps until a stop

// How long a command in progress may go on once the input has ended.
constexpr double kEndOfInputGrace_s = 0.4;
// How long after a stop (or after the end of the input and its grace) the session may take to wind up
// before the watch below ends the process itself. What is held is let go of first, well within it; only
// the wait for windows to read borrowed keycodes (kGiveBack_s) comes after.
constexpr double kStuckAfter_s = 0.55;
// How long borrowed keycodes may wait for their windows when the session ends, so that the process ends
// within a second; what is unread then is left recorded.
constexpr double kGiveBack_s = 0.3;
// How long the watch lets the helper wait for another client's hold on the server to end while something
// of ours is still down.
constexpr double kHeldWait_s = 5.0;

// Standard input becomes /dev/null as well, so that a read about to start when the signal lands finds the
// end of input at once instead of waiting for a line that may never come.
void on_stop(int) {
  g_stop = true;
  if (g_no_input >= 0) ::dup2(g_no_input, 0);
  const char byte = 0;
  if (g_wake[1] >= 0) (void)!::write(g_wake[1], &byte, 1);
}

// The helper's thread can be stuck waiting on the X server, which answers no one while another client holds
// it grabbed (and that client may be stopped). A stop ends the process even then: if the session has not
// wound up soon after one, the process ends without it, unless something of ours is still down: then it waits
// up to kHeldWait_s for the hold to end, so the helper can let go of it (the server carries out no request of
// ours before, and drops those of a client that has gone).
void watchForStuckStops(const kovtan::mac_helper::x11::X11Platform& platform) {
  std::thread([&platform] {
    // Asleep until a stop or the end of the input: a hang-up of standard input (asking for nothing else,
    // so waiting lines do not wake it), or a closed one.
    std::optional<double> stopAt, endAt;
    while (!g_stop && !endAt) {
      pollfd p[2] = {{g_wake[0], POLLIN, 0}, {0, POLLRDHUP, 0}};
      if (::poll(p, 2, -1) > 0 && (p[1].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)))
        endAt = kovtan::clock().monotonic_s();
    }
    for (;;) {
      const double now = kovtan::clock().monotonic_s();
      if (g_stop && !stopAt) stopAt = now;
      const double since = stopAt ? now - *stopAt : now - *endAt - kEndOfInputGrace_s;
      if (since > kStuckAfter_s && (since > kHeldWait_s || !platform.holdsInput())) ::_exit(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  kovtan::process::ignore_sigpipe();
  std::vector<std::string> args(argv, argv + argc);
  const bool desktop = args.size() > 1 && args[1] == "desktop";
  if (desktop) {
    g_no_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocked read returns so the session can end
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  }
  kovtan::mac_helper::LineReader lines(0, kovtan::mac_helper::kMaxCommandLineBytes, [] { return g_stop.load(); });
  auto stopping = [desktop, &lines] {
    if (g_stop) return true;
    if (!desktop) return false;
    auto closed = lines.closedSince();
    return closed && kovtan::clock().monotonic_s() - *closed >= kEndOfInputGrace_s;
  };
  kovtan::mac_helper::x11::X11Platform platform(stopping);
  if (desktop && g_wake[0] >= 0) watchForStuckStops(platform);
  kovtan::mac_helper::State st(platform, [](const std::string& line) { (void)kovtan::write_all(1, line + "\n"); });
  st.stopRequested = stopping;
  int status = kovtan::mac_helper::helperMain(
      st, args, [&lines] { return lines.next(); }, [](const std::string& line) { (void)kovtan::write_all(2, line + "\n"); });
  // Only the desktop session types; the observers give back (at once) only what another helper left read.
  platform.close(desktop ? kGiveBack_s : 0);
  // Every line went out with write(2): nothing is buffered. Ending here leaves a thread stuck waiting on
  // another application (after a stop) to the system.
  ::_exit(status);
}
