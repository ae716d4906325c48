/*
 * Runs race_first_success with calls made up in the test, without any server, and checks how a
 * throw, a failure and an answer without a value end a race. A throw must stay inside its own
 * call: it is logged and counted as that call's failure, and another call can still win. Races of
 * one are checked separately, because they run in the caller's task.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "korbal_rpc_pool/race.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/log_capture.hpp"

namespace korbal::common {
namespace {

using korbal::testing::run_async;
using Answer = std::expected<std::optional<int>, std::string>;

// The on_failure argument of the races below: it makes a call's failure text into the Error that
// the race returns.
auto to_error = [](std::string text) { return Error(std::move(text)); };

// A call that throws counts as a failed call: the others still decide the race.
TEST(RaceFirstSuccess, ACallThatThrowsIsAFailureAndIsLogged) {
  testing::LogCapture log("common::korbal_rpc_pool");
  auto first_throws = [](std::size_t i) -> asio::awaitable<Answer> {
    if (i == 0) throw std::runtime_error("reader fault");
    // The short wait gives call 0 time to throw first, so the value arrives in a race that already
    // has a failure.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::optional<int>(5);
  };
  auto won = run_async(race_first_success<int>(2, first_throws, to_error, "no endpoint"));
  ASSERT_TRUE(won.has_value()) << won.error().debug();
  EXPECT_EQ(*won, 5);
  EXPECT_TRUE(log.contains("ERROR", "The call to endpoint 0 of a race threw: reader fault"));

  auto all_throw = [](std::size_t i) -> asio::awaitable<Answer> {
    throw std::runtime_error("fault " + std::to_string(i));
    // Not reached, but it makes the lambda a coroutine: the throw then happens while the call runs
    // and not while it is being created.
    co_return std::optional<int>{};
  };
  auto lost = run_async(race_first_success<int>(2, all_throw, to_error, "no endpoint"));
  ASSERT_FALSE(lost.has_value());
  // Either call may fail last, so only the start of the text is fixed: rfind from position 0 finds
  // it there or nowhere.
  EXPECT_EQ(lost.error().message().rfind("The call to endpoint ", 0), 0u) << lost.error().message();

  // A race of one endpoint runs its call in the caller's task, with the same outcome.
  auto alone = run_async(race_first_success<int>(1, all_throw, to_error, "no endpoint"));
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().message(), "The call to endpoint 0 threw: fault 0");
  EXPECT_TRUE(log.contains("ERROR", "The call to endpoint 0 of a race threw: fault 0"));
}

// One endpoint: its value, its failure through on_failure, and an answer that does not count.
TEST(RaceFirstSuccess, ARaceOfOneGivesTheOutcomeOfItsCall) {
  // The coroutine reads the answer through the inner lambda object, which therefore has to outlive
  // the call.
  auto answering = [](Answer answer) {
    return [answer](std::size_t) -> asio::awaitable<Answer> { co_return answer; };
  };
  auto won = run_async(race_first_success<int>(1, answering(std::optional<int>(7)), to_error, "none"));
  ASSERT_TRUE(won.has_value()) << won.error().debug();
  EXPECT_EQ(*won, 7);
  auto failed =
      run_async(race_first_success<int>(1, answering(std::unexpected("refused")), to_error, "none"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "refused");
  // An empty optional is neither a win nor a failure, so on_failure has no text to convert and the
  // race's fallback is returned.
  auto empty = run_async(race_first_success<int>(1, answering(std::optional<int>{}), to_error, "none"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "none");
}

}  // namespace
}  // namespace korbal::common
