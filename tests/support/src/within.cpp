/*
 * Tells whether a coroutine completes within a time limit, by racing it against a timer.
 * ended_within() is the blocking entry, which runs the race on the test runtime.
 */
#include "korbal_test/within.hpp"

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korbal_base/runtime.hpp"

namespace korbal::testing::detail {

asio::awaitable<bool> ended_before(asio::awaitable<void> task, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first to succeed cancels the other and the race waits for both, so a task that ignores
  // cancellation can outlast the limit. A task that throws has not succeeded, and the timer then
  // decides.
  auto both = std::move(task) || timer.async_wait(asio::use_awaitable);
  auto outcome = co_await std::move(both);
  co_return outcome.index() == 0;
}

bool ended_within(asio::awaitable<void> task, std::chrono::milliseconds limit) {
  // The strand keeps the task and the timer from running at the same moment on different threads.
  auto on_strand = asio::co_spawn(asio::make_strand(test_runtime().executor()),
                                  ended_before(std::move(task), limit), asio::use_awaitable);
  return run_async(std::move(on_strand));
}

}  // namespace korbal::testing::detail
