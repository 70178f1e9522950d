// kovtan-mac-helper on an X11 display: the core over the X11 platform, lines written to standard output
// with one write each, desktop commands read from standard input (line_reader.h). SIGINT, SIGTERM and SIGHUP
// end a desktop session as the end of input does: a text being typed stops at the next character, and every
// key and button still held is let go of before the process exits.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "mac_helper/cli.h"
#include "mac_helper/line_reader.h"
#include "mac_helper/x11/x11_platform.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
int g_no_input = -1;  // /dev/null, opened before the handlers are installed

// Standard input becomes /dev/null as well, so that a read about to start when the signal lands finds the
// end of input at once instead of waiting for a line that may never come.
void on_stop(int) {
  g_stop = 1;
  if (g_no_input >= 0) ::dup2(g_no_input, 0);
}

void write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  kovtan::process::ignore_sigpipe();
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() > 1 && args[1] == "desktop") {
    g_no_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocked read returns so the session can end
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  }
  auto stopping = [] { return g_stop != 0; };
  kovtan::mac_helper::x11::X11Platform platform(stopping);
  kovtan::mac_helper::State st(platform, [](const std::string& line) { write_all(1, line + "\n"); });
  st.stopRequested = stopping;
  kovtan::mac_helper::LineReader lines(0, kovtan::mac_helper::kMaxCommandLineBytes, stopping);
  return kovtan::mac_helper::helperMain(
      st, args, [&lines] { return lines.next(); }, [](const std::string& line) { write_all(2, line + "\n"); });
}
