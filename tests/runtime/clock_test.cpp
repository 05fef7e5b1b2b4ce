// The runtime clock: the manual clock that tests move, and the return to the system clock.
#include <gtest/gtest.h>

#include <ctime>

#include "runtime/clock.h"

namespace {

TEST(Clock, ManualClockMovesOnlyWhenAdvanced) {
  clockUseManual(1700000000, 250);
  EXPECT_TRUE(clockIsManual());
  EXPECT_EQ(clockMilliseconds(), 1700000000250);
  clockAdvance(1750);
  clockReading_t now = clockNow();
  EXPECT_EQ(now.seconds, 1700000002);
  EXPECT_EQ(now.milliseconds, 0);
  EXPECT_EQ(clockSeconds(), 1700000002);
  clockUseReal();
  EXPECT_FALSE(clockIsManual());
}

TEST(Clock, RealClockFollowsTheSystemTime) {
  int64_t before = time(nullptr);
  int64_t seconds = clockSeconds();
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, time(nullptr));
}

}  // namespace
