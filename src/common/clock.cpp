#include "common/clock.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace kovtan {

double SystemClock::wall_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonic_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {
// How often a stoppable sleep looks at its stop condition.
constexpr double kStopPollS = 0.05;
}  // namespace

bool Clock::sleep_s_unless(double s, const std::function<bool()>& stop) {
  if (stop()) return false;
  sleep_s(s);
  return !stop();
}

void SystemClock::sleep_s(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

bool SystemClock::sleep_s_unless(double s, const std::function<bool()>& stop) {
  const double end = monotonic_s() + s;
  for (;;) {
    if (stop()) return false;
    const double left = end - monotonic_s();
    if (left <= 0) return true;
    sleep_s(std::min(left, kStopPollS));
  }
}

double ManualClock::wall_s() {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

double ManualClock::monotonic_s() {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_;
}

void ManualClock::sleep_s(double s) { advance_s(s); }

void ManualClock::advance_s(double s) {
  if (s <= 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  wall_ += s;
  mono_ += s;
}

namespace {
std::mutex g_clock_mu;
// Never destroyed: a detached heartbeat thread may still ask the time while the process exits.
std::shared_ptr<Clock>& clock_slot() {
  static auto* slot = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *slot;
}
// Every clock ever installed. clock() hands out a plain reference that a heartbeat or worker thread may
// still be using when a test swaps the clock; keeping the old ones alive makes that reference safe.
std::vector<std::shared_ptr<Clock>>& retired_clocks() {
  static auto* retired = new std::vector<std::shared_ptr<Clock>>;
  return *retired;
}
}  // namespace

Clock& clock() {
  std::lock_guard<std::mutex> lock(g_clock_mu);
  return *clock_slot();
}

std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c) {
  std::lock_guard<std::mutex> lock(g_clock_mu);
  auto previous = clock_slot();
  retired_clocks().push_back(previous);
  clock_slot() = c ? std::move(c) : std::make_shared<SystemClock>();
  return previous;
}

}  // namespace kovtan
