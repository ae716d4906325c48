#pragma once
// Awaiting with a limit, so that no test can hang: `before` inside a coroutine, `within` from a
// test's thread. Like run_async, the timer and the spawn stay in a .cpp (within.cpp).

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "korbal_test/async.hpp"

namespace korbal::testing {

namespace detail {

// Whether `task` ended within `limit`; it is cancelled when it did not.
asio::awaitable<bool> ended_before(asio::awaitable<void> task, std::chrono::milliseconds limit);
// The same from a test's thread, on a strand: a branch of the race that ends on another thread
// could otherwise complete it while it is still being started.
bool ended_within(asio::awaitable<void> task, std::chrono::milliseconds limit);

}  // namespace detail

// Inside a coroutine: the result of `task`, or none when it has not ended within `limit` (it is
// then cancelled).
template <class T>
asio::awaitable<std::optional<T>> before(asio::awaitable<T> task, std::chrono::milliseconds limit) {
  std::optional<T> out;
  const bool ended = co_await detail::ended_before(detail::keep_result(std::move(task), out), limit);
  if (!ended) out.reset();
  co_return out;
}

// The same from a test's thread.
template <class T>
std::optional<T> within(asio::awaitable<T> task, std::chrono::milliseconds limit) {
  std::optional<T> out;
  if (!detail::ended_within(detail::keep_result(std::move(task), out), limit)) out.reset();
  return out;
}

}  // namespace korbal::testing
