// Runs the calling thread on the first few processors of its affinity mask for one scope, as `taskset`
// runs a process, then gives it its whole mask back. Threads started meanwhile inherit the narrow mask.
#pragma once

#include <sched.h>

namespace kovtan::testing {

class RestrictedMask {
 public:
  explicit RestrictedMask(int count) {
    CPU_ZERO(&saved_);
    if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&narrow) < count; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) CPU_SET(cpu, &narrow);
    }
    applied_ = CPU_COUNT(&narrow) == count && ::sched_setaffinity(0, sizeof narrow, &narrow) == 0;
  }
  ~RestrictedMask() {
    if (applied_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  RestrictedMask(const RestrictedMask&) = delete;
  RestrictedMask& operator=(const RestrictedMask&) = delete;
  // False when the mask could not be read or holds fewer processors than asked for.
  bool applied() const { return applied_; }

 private:
  cpu_set_t saved_;
  bool applied_ = false;
};

}  // namespace kovtan::testing
