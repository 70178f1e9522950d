// kovtan-mac-helper on an X11 display: the core over the X11 platform, lines written to standard output
// with one write each, desktop commands read from standard input (line_reader.h). SIGTERM and SIGHUP end a
// desktop session as the end of input does (held button and modifiers are let go of first).
#include <errno.h>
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

void on_stop(int) { g_stop = 1; }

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
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocked read returns so the session can end
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
  }
  kovtan::mac_helper::x11::X11Platform platform;
  kovtan::mac_helper::State st(platform, [](const std::string& line) { write_all(1, line + "\n"); });
  kovtan::mac_helper::LineReader lines(0, kovtan::mac_helper::kMaxCommandLineBytes, [] { return g_stop != 0; });
  return kovtan::mac_helper::helperMain(
      st, args, [&lines] { return lines.next(); }, [](const std::string& line) { write_all(2, line + "\n"); });
}
