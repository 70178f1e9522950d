// A manual clock that remembers every wait asked of it: what a test of retry back-offs checks.
// Thread-safety: like ManualClock, every member may be called from any thread.
#pragma once

#include <mutex>
#include <vector>

#include "common/clock.h"

namespace kovtan::testing {

class RecordingClock : public ManualClock {
 public:
  void sleep_s(double s) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps_.push_back(s);
    }
    ManualClock::sleep_s(s);
  }
  std::vector<double> sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::vector<double> sleeps_;
};

}  // namespace kovtan::testing
