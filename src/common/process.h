// Child processes without a shell. `Child` is the plain child object; `launch` starts every child of the
// engine through the process-wide launcher slot, which a job swaps for a tracking launcher and puts back.
// Thread-safety: a Child may be polled, waited for and killed from several threads at once; its pid is never
// signalled after it has been reaped. The launcher slot is guarded by a lock of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/fd.h"

namespace kovtan::process {

// What a child's standard stream is connected to.
enum class Stdio {
  Inherit,  // the engine's own stream
  Pipe,     // a pipe the parent reads or writes (opened close-on-exec on the parent's side)
  Null,     // /dev/null
  Stdout,   // stderr only: merged into whatever stdout is
};

struct LaunchOptions {
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  std::string cwd;                                       // empty: the engine's own
  std::optional<std::map<std::string, std::string>> env;  // unset: the engine's environment
};

// Raised when a program cannot be started (missing, not executable, bad options).
class LaunchError : public Error {
 public:
  using Error::Error;
};

// Every operation that sees a child end (communicate included) finishes through the virtual poll or wait,
// so a derived class observes each end of its child.
class Child {
 public:
  Child(std::vector<std::string> args, LaunchOptions opts);
  virtual ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reaps the child if it has ended and returns its status; never blocks. A child ended by a signal has
  // the negated signal number.
  virtual std::optional<int> poll();
  // Blocks until the child ends; throws TimeoutError when `timeout_s` passes first.
  virtual int wait(std::optional<double> timeout_s = std::nullopt);
  // SIGKILL, unless the child is already known to have ended.
  void kill();

  std::optional<int> returncode() const;
  int pid() const { return pid_; }
  const std::vector<std::string>& args() const { return args_; }

  // Parent ends of the pipes (-1 when that stream is not a pipe or has been closed).
  int stdin_fd() const { return in_fd_.get(); }
  int stdout_fd() const { return out_fd_.get(); }
  int stderr_fd() const { return err_fd_.get(); }
  void close_stdin();
  void close_stdout();
  void close_stderr();

  struct Output {
    std::string out;
    std::string err;
  };
  // Writes `input` to stdin (when piped) and closes it, drains stdout and stderr together until both end,
  // then waits. A time limit covers the whole exchange; on expiry the child is killed, reaped and
  // TimeoutError is thrown.
  Output communicate(const std::string& input = {}, std::optional<double> timeout_s = std::nullopt);

 private:
  std::optional<int> reap(bool block);

  std::vector<std::string> args_;
  int pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd in_fd_, out_fd_, err_fd_;
  mutable std::mutex mu_;  // guards waitpid and returncode_, so kill never signals a reaped pid
  std::optional<int> returncode_;
};

using Launcher = std::function<std::unique_ptr<Child>(std::vector<std::string>, LaunchOptions)>;

// The plain launcher (constructs a Child).
Launcher plain_launcher();
// The process-wide launcher slot; outside a job it holds the plain launcher.
Launcher get_launcher();
void set_launcher(Launcher launcher);
// Starts a child through the process-wide launcher.
std::unique_ptr<Child> launch(std::vector<std::string> args, LaunchOptions opts = {});

struct RunResult {
  int returncode = 0;
  std::string out;
  std::string err;
};
// Runs a command to completion through the launcher, stdin from /dev/null, capturing both streams.
RunResult run(std::vector<std::string> args, std::optional<double> timeout_s = std::nullopt,
              const std::string& cwd = {});

// Ignores SIGPIPE for the whole process so a reader that goes away surfaces as EPIPE on write.
void ignore_sigpipe();

// Raises this process's soft limit on open files to its hard limit, for it and the children it starts: a
// render holds a pipe or two for each layer, and the usual soft limit of 1,024 is far below what the system
// allows. Call once at start. Returns the soft limit in force afterwards (0 when it cannot be read).
unsigned long long raise_open_file_limit() noexcept;

// Asks the kernel to let the pipe at `fd` hold up to `bytes` (at most 1 MiB), so that a child streaming
// whole video frames through it runs ahead of its reader instead of waking it every 64 KiB. Best effort: a
// system without the request, or a refusal, keeps the pipe as it is.
void widen_pipe(int fd, std::size_t bytes);

}  // namespace kovtan::process
