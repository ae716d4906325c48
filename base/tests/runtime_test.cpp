#include "korbal_base/runtime.hpp"

#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>

namespace korbal {
namespace {

// Work on the blocking pool may hold the runtime's executor a moment after the awaiting task
// ends, so the tests share one runtime that is never torn down.
Runtime& rt = *new Runtime(2);

TEST(RunBlocking, RunsOffTheRuntimeAndResumesOnIt) {
  auto task = [&]() -> asio::awaitable<std::pair<bool, bool>> {
    bool worked_off_runtime =
        co_await run_blocking([&] { return !rt.context().get_executor().running_in_this_thread(); });
    bool back_on_runtime = rt.context().get_executor().running_in_this_thread();
    co_return std::pair{worked_off_runtime, back_on_runtime};
  };
  auto [off, back] = asio::co_spawn(rt.executor(), task(), asio::use_future).get();
  EXPECT_TRUE(off);
  EXPECT_TRUE(back);
}

TEST(RunBlocking, ExceptionReachesTheAwaitingTask) {
  auto task = []() -> asio::awaitable<std::string> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(asio::co_spawn(rt.executor(), task(), asio::use_future).get(), "boom");
}

}  // namespace
}  // namespace korbal
