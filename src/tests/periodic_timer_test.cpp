// The refresh schedule: anchored at the start, missed ticks skipped and never made up.

#include "deposit_address_cache/periodic_timer.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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

// An operator may write a huge interval to mean "never": the largest the options accept must not
// wrap around into a short period.
TEST(PeriodicTimer, APeriodPastTheClocksRangeMeansNoFurtherTick) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturated_period(300), 300s);
  EXPECT_EQ(saturated_period(9'223'372'036), std::chrono::seconds(9'223'372'036));
  EXPECT_EQ(saturated_period(9'223'372'037), std::chrono::nanoseconds::max());
  EXPECT_EQ(saturated_period(largest), std::chrono::nanoseconds::max());

  const Clock::time_point start{1000s};
  EXPECT_EQ(next_tick_after(start, saturated_period(largest), start), Clock::time_point::max());
  EXPECT_EQ(next_tick_after(start, saturated_period(largest), start + 5000h), Clock::time_point::max());
  // A period that fits once: the tick time after it lies past the range.
  const auto over_half = (Clock::time_point::max() - start) / 2 + 1ns;
  EXPECT_EQ(next_tick_after(start, over_half, start), start + over_half);
  EXPECT_EQ(next_tick_after(start, over_half, start + over_half), Clock::time_point::max());

  // The timer's first tick is at once; the next one never comes.
  boost::asio::io_context io;
  PeriodicTimer timer(io.get_executor(), saturated_period(largest));
  bool ticked = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await timer.tick();
        ticked = true;
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(ticked);
  EXPECT_EQ(timer.next_tick(), Clock::time_point::max());
}

}  // namespace
}  // namespace korbal::indexer
