/*
 * Runs coroutines on a real Runtime and checks which threads do the work, where exceptions end up
 * and what shutdown leaves behind. The test thread hands a coroutine to run_on and blocks on a
 * future, so assertions are made on plain values outside the runtime. Background tasks go through
 * rt.tasks() instead, and their failures are read back from a LogCapture, which is built before
 * the Runtime so that it outlives the workers logging into it. The last part counts live objects
 * to check how temporaries in co_await expressions are destroyed.
 */
#include "korbal_base/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "korbal_base/task.hpp"
#include "korbal_base/thrown.hpp"
#include "korbal_test/log_capture.hpp"

namespace korbal {
namespace {

using namespace std::chrono_literals;

// Blocks the calling thread, so it must not be called from a worker of `rt`, which could then be
// waiting for itself. The bounded wait comes before get() so that a hung task fails the test after
// 30 s instead of stalling it; get() rethrows what the task threw.
template <class T>
T run_on(Runtime& rt, asio::awaitable<T> task) {
  auto future = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  if (future.wait_for(30s) != std::future_status::ready)
    throw std::runtime_error("the task did not end in time");
  return future.get();
}

// Cancelling the awaiting coroutine ends the wait early with operation_aborted, which is how the
// hour-long sleeps below can end quickly.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(RunBlocking, RunsOffTheRuntimeAndResumesOnIt) {
  Runtime rt(2);
  // The coroutine reaches `rt` through this closure object, so the closure has to stay alive while
  // it runs; run_on blocks meanwhile.
  auto task = [&]() -> asio::awaitable<std::pair<bool, bool>> {
    bool worked_off_runtime = co_await run_blocking([&] { return !rt.executor().running_in_this_thread(); });
    bool back_on_runtime = rt.executor().running_in_this_thread();
    co_return std::pair{worked_off_runtime, back_on_runtime};
  };
  auto [off, back] = run_on(rt, task());
  EXPECT_TRUE(off);
  EXPECT_TRUE(back);
}

TEST(RunBlocking, ExceptionReachesTheAwaitingTask) {
  Runtime rt(2);
  auto task = []() -> asio::awaitable<std::string> {
    try {
      // The explicit int return type gives run_blocking a result type although the body only
      // throws. The exception crosses back from the other thread and surfaces at this co_await.
      co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(run_on(rt, task()), "boom");
}

TEST(RunCompute, SpreadsWorkOffTheRuntimeAndResumesOnIt) {
  Runtime rt(2);
  auto task = [&]() -> asio::awaitable<std::tuple<long, bool, bool>> {
    // Loop bodies run on several threads at once, hence the atomics. The flag is only ever raised,
    // so a single iteration on a runtime thread is enough to fail the test.
    std::atomic<bool> on_runtime{false};
    long sum = co_await run_compute([&] {
      std::atomic<long> total{0};
      tbb::parallel_for(0, 10000, [&](int i) {
        if (rt.executor().running_in_this_thread()) on_runtime = true;
        total += i;
      });
      // parallel_for returns after its last iteration, so the total is complete here: 0 + 1 + ...
      // + 9999 = 49995000.
      return total.load();
    });
    co_return std::tuple{sum, on_runtime.load(), rt.executor().running_in_this_thread()};
  };
  auto [sum, ran_on_runtime, back] = run_on(rt, task());
  EXPECT_EQ(sum, 10000L * 9999 / 2);
  EXPECT_FALSE(ran_on_runtime);
  EXPECT_TRUE(back);

  auto throwing = []() -> asio::awaitable<std::string> {
    try {
      co_await run_compute([] { throw std::runtime_error("bad block"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(run_on(rt, throwing()), "bad block");
}

TEST(Runtime, OfFindsTheOwnerAndRefusesOtherExecutors) {
  Runtime rt(1);
  // Addresses are compared, so an equal but different Runtime would not pass.
  EXPECT_EQ(&Runtime::of(rt.executor()), &rt);
  asio::thread_pool other(1);
  EXPECT_THROW(Runtime::of(other.get_executor()), std::logic_error);
}

TEST(Runtime, AWorkerSurvivesAThrowingHandler) {
  testing::LogCapture log("korbal_program_indexer::runtime");
  Runtime rt(1);
  asio::post(rt.executor(), [] { throw std::runtime_error("handler fault"); });
  std::promise<void> ran;
  // With a single worker, this handler can run only if the thread that met the exception is still
  // serving the queue; otherwise the wait below times out.
  asio::post(rt.executor(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(log.contains("ERROR", "A handler on the runtime threw: handler fault"));
}

TEST(TaskGroup, AnExceptionIsLoggedWithTheTaskAndALongRunningOneReportsOnStandardError) {
  testing::LogCapture log("korbal_program_indexer::runtime");
  Runtime rt(2);
  auto failing = []() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("lost the socket");
  };
  ::testing::internal::CaptureStderr();
  auto detached = rt.tasks().spawn("fetch of slot 7", failing());
  auto long_running = rt.tasks().spawn("poller", failing(), TaskKind::LongRunning);
  // Joining does not rethrow a task's exception, so both tasks can be awaited in turn. Both must
  // have ended before the captured standard error is read.
  auto both = [&]() -> asio::awaitable<void> {
    co_await detached.join();
    co_await long_running.join();
  };
  run_on(rt, both());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.contains("ERROR", "Task fetch of slot 7 ended by an exception: lost the socket"));
  EXPECT_TRUE(log.contains("ERROR", "Task poller ended by an exception: lost the socket"));
  EXPECT_NE(err.find("task poller ended by an exception: lost the socket"), std::string::npos) << err;
  // Both failures are logged, but only the LongRunning one may also show on standard error.
  EXPECT_EQ(err.find("slot 7"), std::string::npos) << err;
  EXPECT_TRUE(detached.finished());
}

TEST(TaskGroup, ShutdownCancelsWaitingTasksAndLaterOnesNeverRun) {
  testing::LogCapture log("korbal_program_indexer::runtime");
  std::atomic<int> ended{0};
  std::atomic<bool> late_ran{false};
  {
    Runtime rt(2);
    auto waits_long = [&]() -> asio::awaitable<void> {
      // Lives in the coroutine's frame, so its destructor counts the end of the sleeper also when
      // a cancellation exception unwinds it.
      struct Count {
        std::atomic<int>& n;
        ~Count() { ++n; }
      } count{ended};
      co_await sleep_for(1h);
    };
    for (int i = 0; i < 20; ++i) rt.tasks().spawn("sleeper", waits_long());
    EXPECT_EQ(rt.tasks().size(), 20u);
    rt.tasks().cancel();
    auto late = [&]() -> asio::awaitable<void> {
      late_ran = true;
      co_return;
    };
    // Spawned after cancel(), so the group must drop it without running its body.
    rt.tasks().spawn("late", late());
    const auto start = std::chrono::steady_clock::now();
    rt.shutdown();
    // The sleepers would take an hour on their own, so a quick return shows that they were
    // cancelled rather than waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(rt.tasks().size(), 0u);
  }
  EXPECT_EQ(ended.load(), 20);
  EXPECT_FALSE(late_ran.load());
  // Ending by cancellation is normal and must not be logged as an error.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

TEST(FailureIfThrown, AnExceptionBecomesAFailureAndCancellationPassesThrough) {
  testing::LogCapture log("korbal_test::thrown");
  Runtime rt(1);
  auto logger = log::target("korbal_test::thrown");
  auto throwing = []() -> asio::awaitable<Result<int>> {
    // The co_return below is never reached, but it makes the lambda a coroutine. Without it the
    // exception would leave the call itself, before failure_if_thrown could catch it.
    throw std::runtime_error("bad reply");
    co_return 1;
  };
  auto r = run_on(rt, failure_if_thrown(throwing(), "The slot listing", *logger));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "The slot listing threw: bad reply");
  EXPECT_TRUE(log.contains("ERROR", "The slot listing threw: bad reply"));

  auto aborted = []() -> asio::awaitable<Result<int>> {
    // Asio reports cancellation with this code. Turned into a failed Result, it would let a
    // cancelled task carry on, so it has to pass through as an exception.
    throw boost::system::system_error(asio::error::operation_aborted);
    co_return 1;
  };
  auto passes = [&]() -> asio::awaitable<bool> {
    try {
      (void)co_await failure_if_thrown(aborted(), "The read", *logger);
    } catch (const boost::system::system_error&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(run_on(rt, passes()));
}

// The forms runtime.hpp allows in a co_await expression, each destroying its temporaries once
// (an AddressSanitizer build also sees a second destruction of their strings).
struct Counted {
  // Constructions minus destructions: a leaked object leaves it above zero, one destroyed twice
  // below.
  static inline std::atomic<int> live{0};
  std::string text = std::string(40, 'c');
  Counted() { ++live; }
  // Declaring the copy constructor also suppresses the implicit move, so a Counted moved into a
  // coroutine frame goes through here and is counted.
  Counted(const Counted& other) : text(other.text) { ++live; }
  ~Counted() { --live; }
};

// Parameters are taken by value, so the frame holds its own copies besides the caller's
// temporaries.
asio::awaitable<int> size_of(Counted c, std::string s) {
  co_return static_cast<int>(c.text.size() + s.size());
}

asio::awaitable<bool> truth() {
  co_return true;
}

asio::awaitable<int> allowed_forms() {
  // The five steps add 40 + 30 = 70, 40 + 20 = 60, 1, 50 and 42, which makes 223.
  int total = co_await size_of(Counted(), fmt::format("{}", std::string(30, 'f')));
  total += co_await size_of(*std::make_shared<Counted>(), std::string(20, 's'));
  if (co_await truth() && co_await size_of(Counted(), std::string()) > 0) total += 1;
  std::string kept(50, 'k');
  // `kept` is a local of this suspended frame, so the reference stays valid while the other thread
  // reads it.
  total += co_await run_blocking([&kept] { return static_cast<int>(kept.size()); });
  // The inner call gives 40 + 6 = 46, whose text "46" has two characters, so the outer one gives
  // 42.
  total += co_await size_of(Counted(), std::to_string(co_await size_of(Counted(), "nested")));
  co_return total;
}

TEST(CoAwaitTemporaries, TheAllowedFormsDestroyEachTemporaryOnce) {
  Runtime rt(1);
  EXPECT_EQ(run_on(rt, allowed_forms()), 70 + 60 + 1 + 50 + 42);
  EXPECT_EQ(Counted::live.load(), 0);
}

}  // namespace
}  // namespace korbal
