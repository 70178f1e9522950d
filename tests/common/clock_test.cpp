#include "common/clock.h"

#include <gtest/gtest.h>

#include <memory>

namespace kovtan {
namespace {

TEST(Clock, ManualClockMovesOnlyWhenToldOrSleptOn) {
  ManualClock c(100.0);
  const double mono = c.monotonic_s();
  c.advance_s(2.5);
  c.sleep_s(90);
  c.advance_s(-5);  // time never goes back
  c.sleep_s(0);
  EXPECT_EQ(c.wall_s(), 192.5);
  EXPECT_EQ(c.monotonic_s(), mono + 92.5);
}

TEST(Clock, SwappedOutClocksStayUsableByThreadsThatStillHoldThem) {
  auto manual = std::make_shared<ManualClock>(5.0);
  std::weak_ptr<ManualClock> watch = manual;
  auto previous = set_clock(manual);
  // What a heartbeat thread holds while the test puts the old clock back and lets go of its own.
  Clock& held = clock();
  EXPECT_EQ(held.wall_s(), 5.0);
  set_clock(previous);
  manual.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(held.wall_s(), 5.0);
  EXPECT_NE(dynamic_cast<SystemClock*>(&clock()), nullptr);
}

TEST(Clock, AStoppableSleepEndsWhenItsConditionTurnsTrue) {
  // A manual clock asks before and after its one sleep.
  ManualClock manual(0.0);
  int asked = 0;
  EXPECT_TRUE(manual.sleep_s_unless(8, [&] { return ++asked > 2; }));
  EXPECT_EQ(manual.wall_s(), 8.0);
  EXPECT_FALSE(manual.sleep_s_unless(8, [] { return true; }));
  EXPECT_EQ(manual.wall_s(), 8.0) << "a sleep stopped before it began takes no time";
  // The system clock looks again while it sleeps: a condition that turns true a moment in ends a minute's
  // sleep then, not a minute later.
  SystemClock system;
  const double start = system.monotonic_s();
  EXPECT_FALSE(system.sleep_s_unless(60, [&] { return system.monotonic_s() - start > 0.2; }));
  EXPECT_LT(system.monotonic_s() - start, 30.0);
  EXPECT_TRUE(system.sleep_s_unless(0.01, [] { return false; }));
}

TEST(Clock, NullRestoresTheSystemClock) {
  auto previous = set_clock(std::make_shared<ManualClock>());
  EXPECT_NE(dynamic_cast<ManualClock*>(&clock()), nullptr);
  set_clock(nullptr);
  EXPECT_NE(dynamic_cast<SystemClock*>(&clock()), nullptr);
  set_clock(previous);
}

}  // namespace
}  // namespace kovtan
