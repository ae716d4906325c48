#pragma once
// Runs a coroutine to completion on a small runtime and returns its result.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korbal_base/runtime.hpp"

namespace korbal::testing {

// One runtime for the whole test program: work handed to the blocking pool may still hold the
// runtime's executor for a moment after the awaiting task has finished, so it is never torn down.
inline Runtime& test_runtime() {
  static Runtime* runtime = new Runtime(4);
  return *runtime;
}

template <class T>
T run_async(asio::awaitable<T> task) {
  Runtime& runtime = test_runtime();
  // The future's value must be default-constructible; results often are not.
  auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return *asio::co_spawn(runtime.executor(), wrapped(std::move(task)), asio::use_future).get();
}

// As run_async, but gives up after `timeout`: the test program then ends at once as failed,
// since the task may still use what the test holds.
template <class T>
T run_async_for(asio::awaitable<T> task, std::chrono::milliseconds timeout) {
  auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  auto future = asio::co_spawn(test_runtime().executor(), wrapped(std::move(task)), asio::use_future);
  if (future.wait_for(timeout) != std::future_status::ready) {
    std::fprintf(stderr, "a task did not finish within %lld ms\n", static_cast<long long>(timeout.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  return *future.get();
}

}  // namespace korbal::testing
