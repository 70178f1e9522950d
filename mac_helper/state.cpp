#include "mac_helper/state.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/clock.h"

namespace kovtan::mac_helper {

void emit(State& st, const std::string& line) { st.sink(line); }

int64_t nowMs() { return static_cast<int64_t>(kovtan::clock().wall_s() * 1000.0); }

void sleepMs(uint32_t ms) { kovtan::clock().sleep_s(ms / 1000.0); }

bool stopping(State& st) { return st.stopRequested && st.stopRequested(); }

void pauseMs(State& st, uint32_t ms) {
  const double end = kovtan::clock().monotonic_s() + ms / 1000.0;
  for (double left = ms / 1000.0; left > 0 && !stopping(st); left = end - kovtan::clock().monotonic_s())
    kovtan::clock().sleep_s(std::min(left, 0.01));
}

bool orphaned(State& st) {
  int32_t now = st.platform.parentProcessId();
  return now == 1 || now != st.startParent;
}

Point pointer(State& st) { return st.platform.pointer().value_or(Point{}); }

bool leftDown(State& st) { return st.platform.leftButtonDown(); }

long long trunc_ll(double v) {
  if (!std::isfinite(v)) return 0;
  double t = std::trunc(v);
  if (t >= 9.2e18) return std::numeric_limits<long long>::max();
  if (t <= -9.2e18) return std::numeric_limits<long long>::min();
  return static_cast<long long>(t);
}

}  // namespace kovtan::mac_helper
