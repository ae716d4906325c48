#pragma once
// A timer whose ticks fall at start, start + period, start + 2 periods, ... on a schedule fixed at
// its creation. The first tick completes at once. A wait that begins after one or more tick times
// have passed ends at once with a single tick; the next tick is then the first schedule time after
// that moment: missed ticks are skipped, never made up, and the schedule never drifts. A schedule
// time past the clock's range is never reached: the timer then waits for the rest of the process's
// life.

#include <chrono>
#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace korbal::indexer {

// The period of `seconds` seconds, or the largest period the clock holds when it holds none that long.
std::chrono::nanoseconds saturated_period(std::uint64_t seconds);

// The first schedule time strictly after `moment`; the clock's last time point when that lies past
// its range.
std::chrono::steady_clock::time_point next_tick_after(std::chrono::steady_clock::time_point start,
                                                      std::chrono::nanoseconds period,
                                                      std::chrono::steady_clock::time_point moment);

class PeriodicTimer {
 public:
  PeriodicTimer(boost::asio::any_io_executor executor, std::chrono::nanoseconds period);

  boost::asio::awaitable<void> tick();
  // When the next tick falls.
  std::chrono::steady_clock::time_point next_tick() const { return next_; }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace korbal::indexer
