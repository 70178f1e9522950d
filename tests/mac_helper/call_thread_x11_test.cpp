// The thread the X11 platform asks the Accessibility library from: a call past its time, or cut off by a
// stop, is given up on at once while the thread stays inside it; the next call waits for the thread to
// come out, within its own time. The bounds below are loose: they tell giving up from waiting it out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/clock.h"
#include "mac_helper/x11/call_thread.h"

namespace kovtan::mac_helper::x11 {
namespace {

double now_s() { return kovtan::clock().monotonic_s(); }

// A call that takes `s` seconds and then answers `v`.
std::function<int()> slow(double s, int v) {
  return [s, v] {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
    return v;
  };
}

TEST(CallThread, GivesUpAtItsTimeOrAStopAndTheNextCallWaitsForTheThread) {
  std::atomic<bool> stop{false};
  CallThread calls([&] { return stop.load(); });
  EXPECT_EQ(calls.call<int>(slow(0, 7)), 7);

  // Past its time: nothing, long before the call ends; the thread is still inside it.
  double start = now_s();
  EXPECT_EQ(calls.call<int>(slow(1.0, 1), now_s() + 0.1), std::nullopt);
  EXPECT_LT(now_s() - start, 0.6);
  EXPECT_TRUE(calls.busy());
  // A call with room waits for the thread, then runs; one without room answers nothing.
  EXPECT_EQ(calls.call<int>(slow(0, 2), now_s() + 0.1), std::nullopt);
  EXPECT_EQ(calls.call<int>(slow(0, 3), now_s() + 5.0), 3);
  EXPECT_GE(now_s() - start, 0.9);
  EXPECT_FALSE(calls.busy());

  // A stop gives up on a call without a time limit, and answers every later call at once.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
  });
  start = now_s();
  EXPECT_EQ(calls.call<int>(slow(1.0, 4)), std::nullopt);
  stopper.join();
  EXPECT_LT(now_s() - start, 0.6);
  EXPECT_EQ(calls.call<int>(slow(0, 5)), std::nullopt);
  EXPECT_TRUE(calls.busy());
}

TEST(CallThread, EndingDoesNotWaitForACallGivenUpOn) {
  double start = now_s();
  {
    CallThread calls([] { return false; });
    EXPECT_EQ(calls.call<int>(slow(1.0, 1), now_s() + 0.05), std::nullopt);
  }
  EXPECT_LT(now_s() - start, 0.6);
}

}  // namespace
}  // namespace kovtan::mac_helper::x11
