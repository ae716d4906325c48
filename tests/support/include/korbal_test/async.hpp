#pragma once
// Coroutine tests: each test gets a runtime of its own, built on first use and shut down and
// destroyed when the test ends; `run_async` runs a coroutine on it to completion.

#include <chrono>
#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korbal_base/runtime.hpp"
#include "korbal_base/task.hpp"

namespace korbal::testing {

// The runtime of the running test (four workers).
Runtime& test_runtime();

// How long `run_async` lets a coroutine run before the test program is stopped as hung.
inline constexpr std::chrono::seconds run_async_deadline{120};

// Stops the process with a message: a test that hangs must not hold the suite.
[[noreturn]] void fail_hung(const char* what, std::chrono::milliseconds waited);

template <class T>
T run_async(asio::awaitable<T> task, std::chrono::milliseconds deadline = run_async_deadline) {
  Runtime& runtime = test_runtime();
  // The future's value must be default-constructible; results often are not.
  auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  auto future = asio::co_spawn(runtime.executor(), wrapped(std::move(task)), asio::use_future);
  if (future.wait_for(deadline) != std::future_status::ready) fail_hung("run_async", deadline);
  return *future.get();
}

inline void run_async(asio::awaitable<void> task, std::chrono::milliseconds deadline = run_async_deadline) {
  auto wrapped = [](asio::awaitable<void> t) -> asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  };
  (void)run_async(wrapped(std::move(task)), deadline);
}

}  // namespace korbal::testing
