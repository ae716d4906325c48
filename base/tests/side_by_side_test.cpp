/*
 * Checks until_either_ends by pairing a timer of 10 ms with one of 60 s, so that it is certain
 * which side ends first. Each pair runs to its end inside run_async, which keeps the atomics the
 * coroutines write to alive.
 */
#include "korbal_base/side_by_side.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korbal_test/async.hpp"

namespace korbal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using korbal::testing::run_async;

// Waits `d`, or until cancelled; notes which.
asio::awaitable<void> waits(std::chrono::milliseconds d, std::atomic<bool>& cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    cancelled = true;
    // Passed on so that the coroutine still ends as cancelled and not as if its wait had
    // completed.
    throw;
  }
}

asio::awaitable<void> throws_after(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
  throw std::runtime_error("it broke");
}

// Whichever ends first, the other is cancelled and waited for; the exception of the first is
// rethrown.
TEST(SideBySide, TheFirstToEndCancelsTheOtherAndItsExceptionIsRethrown) {
  std::atomic<bool> short_cancelled{false}, long_cancelled{false};
  const auto started = std::chrono::steady_clock::now();
  run_async(until_either_ends(waits(10ms, short_cancelled), waits(60s, long_cancelled)));
  EXPECT_FALSE(short_cancelled.load());
  EXPECT_TRUE(long_cancelled.load());
  // Far below the 60 s of the losing timer, so that timer cannot have run out by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  // Now the second argument ends first, so the result may not depend on the position.
  std::atomic<bool> other_cancelled{false};
  EXPECT_THROW(run_async(until_either_ends(waits(60s, other_cancelled), throws_after(10ms))),
               std::runtime_error);
  EXPECT_TRUE(other_cancelled.load());
}

}  // namespace
}  // namespace korbal
