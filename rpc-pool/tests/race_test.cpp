#include "korbal_rpc_pool/race.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "korbal_base/runtime.hpp"
#include "korbal_test/async.hpp"

namespace korbal::common {
namespace {

using korbal::testing::run_async;
using Answer = std::expected<std::optional<int>, std::string>;

// Counts how the losing calls of the races ended.
struct Losers {
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> aborted{0};
  std::atomic<std::size_t> expired{0};
};

// Call 0 answers at once without suspending; every other call waits on a long timer that only
// the race's cancellation ends early.
auto instant_winner(Losers& losers) {
  return [&losers](std::size_t i) -> asio::awaitable<Answer> {
    if (i == 0) co_return std::optional<int>(7);
    ++losers.started;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(60));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted)
      ++losers.aborted;
    else
      ++losers.expired;
    co_return std::unexpected(ec.message());
  };
}

auto as_error = [](std::string text) { return Error(std::move(text)); };

// Many races at once on the shared runtime, so that the calls of one race are launched while the
// winner's completion is already queued: every loser is cancelled, whether it had started or not.
TEST(Race, InstantWinnersCancelEveryLoserWithoutEndingTheProcess) {
  constexpr std::size_t rounds = 40, parallel = 32, calls = 12;
  Losers losers;
  for (std::size_t round = 0; round < rounds; ++round) {
    auto many = [&losers]() -> asio::awaitable<std::size_t> {
      auto executor = co_await asio::this_coro::executor;
      using Op = decltype(asio::co_spawn(
          executor, race_first_success<int>(calls, instant_winner(losers), as_error, "none"),
          asio::deferred));
      std::vector<Op> ops;
      for (std::size_t k = 0; k < parallel; ++k)
        ops.push_back(asio::co_spawn(asio::make_strand(executor),
                                     race_first_success<int>(calls, instant_winner(losers), as_error, "none"),
                                     asio::deferred));
      auto group = asio::experimental::make_parallel_group(std::move(ops));
      auto [order, exceptions, results] =
          co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      std::size_t won = 0;
      for (std::size_t k = 0; k < results.size(); ++k)
        if (!exceptions[k] && results[k] && *results[k] == 7) ++won;
      co_return won;
    };
    // The group is launched and completed on one strand: its races end on other threads, and
    // a group completed while still being launched would be freed under the launch.
    auto on_strand = asio::co_spawn(asio::make_strand(korbal::testing::test_runtime().executor()), many(),
                                    asio::use_awaitable);
    ASSERT_EQ(run_async(std::move(on_strand)), parallel) << "round " << round;
  }
  EXPECT_EQ(losers.expired.load(), 0u);
  EXPECT_EQ(losers.aborted.load(), losers.started.load());
}

}  // namespace
}  // namespace korbal::common
