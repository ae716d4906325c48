/*
 * Runs a test's coroutine on a shared Runtime and blocks the calling thread until it ends. The
 * Runtime is made on first use and destroyed by a gtest listener after each test, so no work
 * carries over into the next one. A coroutine that misses its deadline stops the whole test
 * program.
 */
#include "korbal_test/async.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korbal_base/runtime.hpp"

namespace korbal::testing {
namespace {

std::unique_ptr<Runtime>& current_runtime() {
  static std::unique_ptr<Runtime> runtime;
  return runtime;
}

// Ends the test's runtime when the test ends, before the next one starts.
class RuntimePerTest : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { current_runtime().reset(); }
};

// Runs during static initialization, before the tests start; gtest takes ownership of the
// listener.
const bool listener_installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new RuntimePerTest);
  return true;
}();

}  // namespace

Runtime& test_runtime() {
  (void)listener_installed;
  auto& runtime = current_runtime();
  if (!runtime) runtime = std::make_unique<Runtime>(4);
  return *runtime;
}

void run_async(asio::awaitable<void> task, std::chrono::milliseconds deadline) {
  auto future = asio::co_spawn(test_runtime().executor(), std::move(task), asio::use_future);
  if (future.wait_for(deadline) != std::future_status::ready) fail_hung("run_async", deadline);
  // Rethrows in the test's thread whatever the coroutine threw.
  future.get();
}

void fail_hung(const char* what, std::chrono::milliseconds waited) {
  std::fprintf(stderr, "%s: the coroutine did not end within %lld ms; stopping the test program\n", what,
               static_cast<long long>(waited.count()));
  std::fflush(stderr);
  std::abort();
}

}  // namespace korbal::testing
