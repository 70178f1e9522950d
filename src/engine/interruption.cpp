#include "engine/interruption.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace kovtan::engine_main {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

int g_wake[2] = {-1, -1};  // the handler writes the signal number; the watcher reads it

std::mutex& cleanup_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void()>& current_cleanup() {
  static std::function<void()> cleanup;
  return cleanup;
}

void on_signal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  ssize_t ignored = ::write(g_wake[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void set_disposition(int signo, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signo, &action, nullptr);
}

// Lets the interruption go on: the default action, unblocked, raised for the whole process.
[[noreturn]] void go_on(int signo) {
  set_disposition(signo, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), signo);
  // A signal whose default is to end the process ends it before this point; be sure anyway.
  ::_exit(128 + signo);
}

void watch() {
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(g_wake[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    std::lock_guard<std::mutex> lock(cleanup_mu());  // held until the process ends
    if (current_cleanup()) {
      try {
        current_cleanup()();
      } catch (...) {
        // The interruption goes on whatever the clean-up managed.
      }
    }
    go_on(byte);
  }
}

void start_watcher_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_wake, O_CLOEXEC) != 0) return;
    std::thread(watch).detach();
  });
}

}  // namespace

InterruptionGuard::InterruptionGuard(std::function<void()> cleanup) {
  start_watcher_once();
  {
    std::lock_guard<std::mutex> lock(cleanup_mu());
    current_cleanup() = std::move(cleanup);
  }
  if (g_wake[1] < 0) return;  // no watcher: the defaults stay
  for (int signo : kSignals) set_disposition(signo, on_signal);
}

InterruptionGuard::~InterruptionGuard() {
  std::lock_guard<std::mutex> lock(cleanup_mu());
  current_cleanup() = nullptr;
}

}  // namespace kovtan::engine_main
