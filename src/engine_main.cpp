// kovtan-engine: one job per process, started by the desktop application with a command word.
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/errors.h"
#include "common/process.h"
#include "common/utf8_text.h"
#include "engine/engine_main.h"

namespace {

// A failure that no driver turned into an event: name it and where it surfaced on standard error, exit 1.
[[noreturn]] void report_unhandled(const char* type, const char* what) {
  std::fprintf(stderr, "kovtan-engine: unhandled %s: %s\nTraceback (innermost last):\n", type, what);
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  kovtan::process::ignore_sigpipe();
  (void)kovtan::process::raise_open_file_limit();
  std::vector<std::string> args(argv, argv + argc);
  int code = 1;
  try {
    code = kovtan::engine_main::main(args);
  } catch (const std::exception& e) {
    // The text may quote outside bytes (a file name, a model's names); the log line stays UTF-8.
    report_unhandled(kovtan::exception_type_name(e).c_str(), kovtan::utf8_text::valid(e.what()).c_str());
  } catch (...) {
    report_unhandled("error", "unknown failure");
  }
  // The version and keygen answers go through stdio, which keeps a failed write to itself: an answer that
  // never reached the reader is a failure, not a success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    report_unhandled("OSError", "standard output could not be written");
  }
  // A job's heartbeat thread is detached and may be in the middle of a post: the libraries' exit-time
  // teardown (TLS among them) must not run beneath it, so the process ends here with its streams flushed.
  std::fflush(nullptr);
  std::_Exit(code);
}
