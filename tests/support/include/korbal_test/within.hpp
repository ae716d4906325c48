#pragma once
// Awaiting with a limit, so that no test can hang: `before` inside a coroutine, `within` from a
// test's thread.

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korbal_test/async.hpp"

namespace korbal::testing {

// Inside a coroutine: the result of `task`, or none when it has not ended within `limit` (it is
// then cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> before(boost::asio::awaitable<T> task,
                                                std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto both = std::move(task) || timer.async_wait(boost::asio::use_awaitable);
  auto outcome = co_await std::move(both);
  if (outcome.index() == 0) co_return std::optional<T>(std::get<0>(std::move(outcome)));
  co_return std::nullopt;
}

// The same from a test's thread, on a strand: a branch of the operator that ends on another thread
// could otherwise complete it while it is still being started.
template <class T>
std::optional<T> within(boost::asio::awaitable<T> task, std::chrono::milliseconds limit) {
  auto on_strand = boost::asio::co_spawn(boost::asio::make_strand(test_runtime().executor()),
                                         before(std::move(task), limit), boost::asio::use_awaitable);
  return run_async(std::move(on_strand));
}

}  // namespace korbal::testing
