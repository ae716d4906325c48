// The refresh schedule: anchored at the start, missed ticks skipped and never made up.

#include "korbal_indexer/periodic_timer.hpp"

#include <gtest/gtest.h>

namespace korbal::indexer {
namespace {

TEST(PeriodicTimer, NextTickIsTheFirstScheduleTimeAfterTheMoment) {
  using namespace std::chrono_literals;
  const std::chrono::steady_clock::time_point start{1000s};
  const auto period = 300s;
  struct Case {
    std::chrono::seconds moment;  // after the start
    std::chrono::seconds next;    // after the start
  };
  const Case cases[] = {
      {0s, 300s},      // the first tick, at the start itself
      {299s, 300s},    // waiting before a tick
      {300s, 600s},    // a tick on time
      {301s, 600s},    // a tick a little late: no drift
      {1000s, 1200s},  // a load of 700 s from 300: the ticks of 600 and 900 are skipped
      {1200s, 1500s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.moment.count());
    EXPECT_EQ(next_tick_after(start, period, start + tc.moment), start + tc.next);
  }
  EXPECT_EQ(next_tick_after(start, period, start - 5s), start);
}

}  // namespace
}  // namespace korbal::indexer
