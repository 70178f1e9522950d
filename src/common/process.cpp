#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <system_error>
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

int decode_status(int status) {
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// The descriptors of one launch, owned until the child has them; whatever is left closes on scope exit.
struct PipeSet {
  Pipe in, out, err;
};

Pipe launch_pipe() {
  try {
    return make_pipe(O_CLOEXEC);
  } catch (const std::system_error& e) {
    throw LaunchError(std::string("cannot create a pipe: ") + std::strerror(e.code().value()));
  }
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> env_strings(const LaunchOptions& opts) {
  std::vector<std::string> out;
  if (opts.env) {
    for (const auto& [k, v] : *opts.env) out.push_back(k + "=" + v);
  } else {
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  }
  return out;
}

// Where the program may be, in the order the usual PATH search tries (the engine's own PATH, not the
// child's environment).
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (size_t from = 0;;) {
    size_t colon = dirs.find(':', from);
    std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return out;
}

// Everything the forked child needs, prepared before the fork: after it only async-signal-safe calls run.
struct ChildPlan {
  int in_fd = -1, out_fd = -1, err_fd = -1;  // pipe ends to become 0, 1, 2
  Stdio in = Stdio::Null, out = Stdio::Pipe, err = Stdio::Pipe;
  const char* cwd = nullptr;
  std::vector<char*> candidates;
  char** argv = nullptr;
  char** envp = nullptr;
  pid_t parent = 0;
  int report_fd = -1;  // the child writes its errno here when it cannot run the program
};

[[noreturn]] void child_fail(const ChildPlan& plan, int err) {
  ssize_t ignored = ::write(plan.report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Makes `fd` the child's descriptor `target`, kept open across exec.
void child_place(const ChildPlan& plan, int fd, int target) {
  if (fd == target) {
    if (::fcntl(fd, F_SETFD, 0) != 0) child_fail(plan, errno);
    return;
  }
  if (::dup2(fd, target) < 0) child_fail(plan, errno);
}

void child_null(const ChildPlan& plan, int target) {
  int fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
  if (fd < 0) child_fail(plan, errno);
  child_place(plan, fd, target);
  if (fd != target) ::close(fd);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  // The child goes when the engine goes, even when the engine is killed outright.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != plan.parent) ::_exit(127);
  if (plan.in == Stdio::Pipe) child_place(plan, plan.in_fd, 0);
  else if (plan.in == Stdio::Null) child_null(plan, 0);
  if (plan.out == Stdio::Pipe) child_place(plan, plan.out_fd, 1);
  else if (plan.out == Stdio::Null) child_null(plan, 1);
  if (plan.err == Stdio::Pipe) child_place(plan, plan.err_fd, 2);
  else if (plan.err == Stdio::Null) child_null(plan, 2);
  else if (plan.err == Stdio::Stdout && ::dup2(1, 2) < 0) child_fail(plan, errno);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) child_fail(plan, errno);
  // Default dispositions and an empty mask, whatever the engine ignores, catches or blocks (the spawner
  // forks with every signal blocked, so none reaches the engine's handlers in here).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int signo : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::sigaction(signo, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int err = ENOENT;
  bool denied = false;
  for (char* candidate : plan.candidates) {
    if (candidate == nullptr) break;
    ::execve(candidate, plan.argv, plan.envp);
    err = errno;
    if (err == EACCES) denied = true;
  }
  child_fail(plan, denied ? EACCES : err);
}

// One thread, alive as long as the process, starts every child: on Linux the parent-death signal fires
// when the thread that forked the child ends, and worker threads come and go while their children run.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* spawner = new Spawner;  // never destroyed: its thread serves until the process ends
    return *spawner;
  }
  // Runs `task` on the spawner's thread and returns once it has.
  void run(const std::function<void()>& task) {
    std::packaged_task<void()> job(task);
    std::future<void> done = job.get_future();
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    done.get();
  }

 private:
  Spawner() {
    std::thread([this] { serve(); }).detach();
  }
  void serve() {
    // Signals for the process go to other threads; a child forked here starts with all of them held.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::packaged_task<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> jobs_;
};

// Forks and execs on the spawner's thread; returns the pid or an errno value (negated).
pid_t spawn(ChildPlan& plan) {
  Pipe report;
  try {
    report = make_pipe(O_CLOEXEC);
  } catch (const std::system_error& e) {
    return -e.code().value();
  }
  plan.report_fd = report.write.get();
  plan.parent = ::getpid();
  pid_t pid = -1;
  int fork_errno = 0;
  Spawner::get().run([&] {
    pid = ::fork();
    if (pid == 0) run_child(plan);
    if (pid < 0) fork_errno = errno;
  });
  report.write.reset();
  if (pid < 0) return -fork_errno;
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report.read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  report.read.reset();
  if (n <= 0) return pid;  // the report pipe closed at exec: the program runs
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -child_errno;
}

}  // namespace

Child::Child(std::vector<std::string> args, LaunchOptions opts) : args_(std::move(args)) {
  if (args_.empty() || args_[0].empty()) throw LaunchError("cannot start a child without a program");
  PipeSet p;
  ChildPlan plan;
  plan.in = opts.in;
  plan.out = opts.out;
  plan.err = opts.err;
  if (opts.in == Stdio::Pipe) {
    p.in = launch_pipe();
    plan.in_fd = p.in.read.get();
  }
  if (opts.out == Stdio::Pipe) {
    p.out = launch_pipe();
    plan.out_fd = p.out.write.get();
  }
  if (opts.err == Stdio::Pipe) {
    p.err = launch_pipe();
    plan.err_fd = p.err.write.get();
  }
  if (!opts.cwd.empty()) plan.cwd = opts.cwd.c_str();

  std::vector<std::string> candidate_store = program_candidates(args_[0]);
  std::vector<std::string> argv_store = args_;
  std::vector<std::string> env_store = env_strings(opts);
  plan.candidates = c_strings(candidate_store);
  auto argv = c_strings(argv_store);
  auto envp = c_strings(env_store);
  plan.argv = argv.data();
  plan.envp = envp.data();
  pid_t pid = spawn(plan);
  if (pid < 0) throw LaunchError("cannot start " + args_[0] + ": " + std::strerror(-pid));
  pid_ = pid;
  pidfd_.reset(open_pidfd(pid));
  in_fd_ = std::move(p.in.write);
  out_fd_ = std::move(p.out.read);
  err_fd_ = std::move(p.err.read);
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
  pidfd_.reset();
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
    if (pidfd_.get() >= 0) {
      pollfd pfd{pidfd_.get(), POLLIN, 0};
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
    if (pidfd_.get() >= 0) {
      pollfd pfd{pidfd_.get(), POLLIN, 0};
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

void Child::close_stdin() { in_fd_.reset(); }
void Child::close_stdout() { out_fd_.reset(); }
void Child::close_stderr() { err_fd_.reset(); }

Child::Output Child::communicate(const std::string& input, std::optional<double> timeout_s) {
  Output result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s.value_or(0));
  size_t written = 0;
  if (in_fd_.get() >= 0 && input.empty()) close_stdin();
  if (in_fd_.get() >= 0) fcntl(in_fd_.get(), F_SETFL, fcntl(in_fd_.get(), F_GETFL) | O_NONBLOCK);
  char buf[65536];
  while (in_fd_.get() >= 0 || out_fd_.get() >= 0 || err_fd_.get() >= 0) {
    std::vector<pollfd> fds;
    if (in_fd_.get() >= 0) fds.push_back({in_fd_.get(), POLLOUT, 0});
    if (out_fd_.get() >= 0) fds.push_back({out_fd_.get(), POLLIN, 0});
    if (err_fd_.get() >= 0) fds.push_back({err_fd_.get(), POLLIN, 0});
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
      if (pfd.fd == in_fd_.get()) {
        ssize_t w = ::write(in_fd_.get(), input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) close_stdin();
        continue;
      }
      ssize_t r = ::read(pfd.fd, buf, sizeof buf);
      if (r > 0) {
        (pfd.fd == out_fd_.get() ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (pfd.fd == out_fd_.get()) close_stdout(); else close_stderr();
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

unsigned long long raise_open_file_limit() noexcept {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? ~0ULL : static_cast<unsigned long long>(limit.rlim_cur);
}

void widen_pipe(int fd, std::size_t bytes) {
#ifdef F_SETPIPE_SZ
  if (fd < 0) return;
  const std::size_t capped = std::min<std::size_t>(bytes, std::size_t{1} << 20);
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(capped));
#else
  (void)fd;
  (void)bytes;
#endif
}

}  // namespace kovtan::process
