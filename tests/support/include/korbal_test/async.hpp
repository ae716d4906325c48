#pragma once
// Coroutine tests: each test gets a runtime of its own, built on first use and shut down and
// destroyed when the test ends; `run_async` runs a coroutine on it to completion.
//
// Only the awaitable type is needed here: the runtime and the spawn stay in async.cpp, so that a
// test that just runs coroutines does not compile the runtime's Asio headers. A test that uses
// the runtime itself (its executor, its pools) includes korbal_base/runtime.hpp.

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace korbal {
namespace asio = boost::asio;
class Runtime;
}  // namespace korbal

namespace korbal::testing {

// The runtime of the running test (four workers).
Runtime& test_runtime();

// How long `run_async` lets a coroutine run before the test program is stopped as hung.
inline constexpr std::chrono::seconds run_async_deadline{120};

// Stops the process with a message: a test that hangs must not hold the suite.
[[noreturn]] void fail_hung(const char* what, std::chrono::milliseconds waited);

// Runs `task` on the test's runtime until it ends; its exception is rethrown here.
void run_async(asio::awaitable<void> task, std::chrono::milliseconds deadline = run_async_deadline);

namespace detail {

// `task` with its result kept in `out`, which outlives it.
template <class T>
asio::awaitable<void> keep_result(asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace detail

template <class T>
T run_async(asio::awaitable<T> task, std::chrono::milliseconds deadline = run_async_deadline) {
  // Kept in an optional: results often are not default-constructible.
  std::optional<T> result;
  run_async(detail::keep_result(std::move(task), result), deadline);
  return std::move(*result);
}

}  // namespace korbal::testing
