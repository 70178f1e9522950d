// Injectable time: code that waits (heartbeats, grace periods, retry back-offs) asks `clock()`, so tests can
// swap in a ManualClock and run minutes of waiting in milliseconds. Thread-safety: clocks are safe to share;
// set_clock is for test set-up, and an installed clock lives until the process ends (clock() never dangles).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace kovtan {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double wall_s() = 0;       // seconds since the Unix epoch
  virtual double monotonic_s() = 0;  // seconds on a clock that never goes back
  virtual void sleep_s(double s) = 0;
  // Sleeps `s` seconds unless `stop()` turns true first; true when the whole time passed. This one asks
  // `stop` before and after one sleep_s(s), which suits clocks that only move when told to.
  virtual bool sleep_s_unless(double s, const std::function<bool()>& stop);
};

class SystemClock : public Clock {
 public:
  double wall_s() override;
  double monotonic_s() override;
  void sleep_s(double s) override;
  // Asks `stop` every 50 ms of real time.
  bool sleep_s_unless(double s, const std::function<bool()>& stop) override;
};

// A clock that only moves when told to (or when someone sleeps on it): sleeping advances both times.
class ManualClock : public Clock {
 public:
  explicit ManualClock(double wall_start_s = 1.7e9) : wall_(wall_start_s) {}
  double wall_s() override;
  double monotonic_s() override;
  void sleep_s(double s) override;
  void advance_s(double s);

 private:
  std::mutex mu_;
  double wall_;
  double mono_ = 1000.0;
};

Clock& clock();
// Installs a clock for the process; nullptr restores the system clock. Returns the previous one.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c);

}  // namespace kovtan
