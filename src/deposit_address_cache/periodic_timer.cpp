#include "deposit_address_cache/periodic_timer.hpp"

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

namespace korbal::indexer {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds saturated_period(std::uint64_t seconds) {
  constexpr auto most = std::chrono::nanoseconds::max();
  constexpr std::uint64_t most_seconds = std::chrono::duration_cast<std::chrono::seconds>(most).count();
  if (seconds > most_seconds) return most;
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

Clock::time_point next_tick_after(Clock::time_point start, std::chrono::nanoseconds period,
                                  Clock::time_point moment) {
  if (moment < start) return start;
  const auto passed = (moment - start) / period;  // whole periods since the start
  // start + (passed + 1) * period, unless that passes the clock's last time point.
  const auto room = Clock::time_point::max() - start;
  if (passed + 1 > room / period) return Clock::time_point::max();
  return start + (passed + 1) * period;
}

PeriodicTimer::PeriodicTimer(boost::asio::any_io_executor executor, std::chrono::nanoseconds period)
    : timer_(std::move(executor)),
      start_(Clock::now()),
      period_(std::max(period, std::chrono::nanoseconds(1))),
      next_(start_) {}

boost::asio::awaitable<void> PeriodicTimer::tick() {
  const auto now = Clock::now();
  if (now < next_) {
    timer_.expires_at(next_);
    co_await timer_.async_wait(boost::asio::use_awaitable);
  }
  // The tick's own schedule time when on time, the moment of the late wait otherwise.
  next_ = next_tick_after(start_, period_, std::max(now, next_));
}

}  // namespace korbal::indexer
