#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <thread>

#include "common/clock.h"

extern char** environ;

namespace kovtan::process {
namespace {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int decode_status(int status) {
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// Owns the descriptors of one launch until the child has them; closes whatever is left on scope exit.
struct PipeSet {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  ~PipeSet() {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  }
};

void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw LaunchError(std::string("cannot create a pipe: ") + std::strerror(errno));
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }
  void dup_to(int fd, int target) { posix_spawn_file_actions_adddup2(&fa_, fd, target); }
  void open_null(int target) {
    posix_spawn_file_actions_addopen(&fa_, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  }

 private:
  posix_spawn_file_actions_t fa_;
};

std::vector<std::string> env_strings(const LaunchOptions& opts) {
  std::vector<std::string> out;
  if (opts.env) {
    for (const auto& [k, v] : *opts.env) out.push_back(k + "=" + v);
  } else {
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  }
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child::Child(std::vector<std::string> args, LaunchOptions opts) : args_(std::move(args)) {
  if (args_.empty() || args_[0].empty()) throw LaunchError("cannot start a child without a program");
  PipeSet p;
  FileActions fa;
  if (opts.in == Stdio::Pipe) {
    make_pipe(p.in);
    fa.dup_to(p.in[0], 0);
  } else if (opts.in == Stdio::Null) {
    fa.open_null(0);
  }
  if (opts.out == Stdio::Pipe) {
    make_pipe(p.out);
    fa.dup_to(p.out[1], 1);
  } else if (opts.out == Stdio::Null) {
    fa.open_null(1);
  }
  if (opts.err == Stdio::Pipe) {
    make_pipe(p.err);
    fa.dup_to(p.err[1], 2);
  } else if (opts.err == Stdio::Null) {
    fa.open_null(2);
  } else if (opts.err == Stdio::Stdout) {
    fa.dup_to(1, 2);
  }
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(fa.get(), opts.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions even though the engine ignores SIGPIPE.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_store = args_;
  std::vector<std::string> env_store = env_strings(opts);
  auto argv = c_strings(argv_store);
  auto envp = c_strings(env_store);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args_[0].c_str(), fa.get(), &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw LaunchError("cannot start " + args_[0] + ": " + std::strerror(rc));
  pid_ = pid;
  pidfd_ = open_pidfd(pid);
  std::swap(in_fd_, p.in[1]);
  std::swap(out_fd_, p.out[0]);
  std::swap(err_fd_, p.err[0]);
}

Child::~Child() {
  close_stdin();
  close_stdout();
  close_stderr();
  // A child object that goes away while its child still runs must not leave a zombie or an orphan encoder.
  if (!returncode()) {
    kill();
    try {
      reap(true);
    } catch (...) {
    }
  }
  close_fd(pidfd_);
}

std::optional<int> Child::reap(bool block) {
  std::lock_guard<std::mutex> lock(mu_);
  if (returncode_) return returncode_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    returncode_ = decode_status(status);
  } else if (r < 0 && errno == ECHILD) {
    // Someone else reaped it (should not happen inside the engine); report an unknown failure.
    returncode_ = -1;
  }
  return returncode_;
}

std::optional<int> Child::poll() { return reap(false); }

int Child::wait(std::optional<double> timeout_s) {
  if (auto rc = returncode()) return *rc;
  if (!timeout_s) {
    // Wait for the end without holding the lock, so poll and kill stay responsive from other threads.
    if (pidfd_ >= 0) {
      pollfd pfd{pidfd_, POLLIN, 0};
      while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
      }
      if (auto rc = reap(false)) return *rc;
    }
    siginfo_t info{};
    while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    return *reap(true);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(*timeout_s);
  for (;;) {
    if (auto rc = reap(false)) return *rc;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw TimeoutError("timed out waiting for " + args_[0]);
    if (pidfd_ >= 0) {
      pollfd pfd{pidfd_, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

void Child::kill() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!returncode_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

std::optional<int> Child::returncode() const {
  std::lock_guard<std::mutex> lock(mu_);
  return returncode_;
}

void Child::close_stdin() { close_fd(in_fd_); }
void Child::close_stdout() { close_fd(out_fd_); }
void Child::close_stderr() { close_fd(err_fd_); }

Child::Output Child::communicate(const std::string& input, std::optional<double> timeout_s) {
  Output result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s.value_or(0));
  size_t written = 0;
  if (in_fd_ >= 0 && input.empty()) close_stdin();
  if (in_fd_ >= 0) fcntl(in_fd_, F_SETFL, fcntl(in_fd_, F_GETFL) | O_NONBLOCK);
  char buf[65536];
  while (in_fd_ >= 0 || out_fd_ >= 0 || err_fd_ >= 0) {
    std::vector<pollfd> fds;
    if (in_fd_ >= 0) fds.push_back({in_fd_, POLLOUT, 0});
    if (out_fd_ >= 0) fds.push_back({out_fd_, POLLIN, 0});
    if (err_fd_ >= 0) fds.push_back({err_fd_, POLLIN, 0});
    int wait_ms = -1;
    if (timeout_s) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill();
        wait();  // through the virtual wait, so a derived child sees this end too
        throw TimeoutError("timed out waiting for " + args_[0]);
      }
      // A limit of weeks must not wrap into a negative (endless) poll.
      wait_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) break;
    for (auto& pfd : fds) {
      if (!pfd.revents) continue;
      if (pfd.fd == in_fd_) {
        ssize_t w = ::write(in_fd_, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) close_stdin();
        continue;
      }
      ssize_t r = ::read(pfd.fd, buf, sizeof buf);
      if (r > 0) {
        (pfd.fd == out_fd_ ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (pfd.fd == out_fd_) close_stdout(); else close_stderr();
      }
    }
  }
  if (timeout_s) {
    double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    try {
      wait(std::max(left, 0.0));
    } catch (const TimeoutError&) {
      kill();
      wait();
      throw;
    }
  } else {
    wait();
  }
  return result;
}

namespace {
std::mutex g_launcher_mu;
Launcher& launcher_slot() {
  static Launcher slot = plain_launcher();
  return slot;
}
}  // namespace

Launcher plain_launcher() {
  return [](std::vector<std::string> args, LaunchOptions opts) {
    return std::make_unique<Child>(std::move(args), std::move(opts));
  };
}

Launcher get_launcher() {
  std::lock_guard<std::mutex> lock(g_launcher_mu);
  return launcher_slot();
}

void set_launcher(Launcher launcher) {
  std::lock_guard<std::mutex> lock(g_launcher_mu);
  launcher_slot() = launcher ? std::move(launcher) : plain_launcher();
}

std::unique_ptr<Child> launch(std::vector<std::string> args, LaunchOptions opts) {
  return get_launcher()(std::move(args), std::move(opts));
}

RunResult run(std::vector<std::string> args, std::optional<double> timeout_s, const std::string& cwd) {
  LaunchOptions opts;
  opts.cwd = cwd;
  auto child = launch(std::move(args), opts);
  auto output = child->communicate({}, timeout_s);
  return RunResult{*child->returncode(), std::move(output.out), std::move(output.err)};
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace kovtan::process
