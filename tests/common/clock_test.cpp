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

TEST(Clock, NullRestoresTheSystemClock) {
  auto previous = set_clock(std::make_shared<ManualClock>());
  EXPECT_NE(dynamic_cast<ManualClock*>(&clock()), nullptr);
  set_clock(nullptr);
  EXPECT_NE(dynamic_cast<SystemClock*>(&clock()), nullptr);
  set_clock(previous);
}

}  // namespace
}  // namespace kovtan
