/*
 * Checks how tasks are joined, cancelled and bounded, on a runtime shared by the tests. A Gate
 * holds a task back until the test opens it, which fixes the order of events without relying on
 * sleeps, while atomics note what a coroutine had seen at a given moment. The test thread spawns
 * tasks, steers them through gates and cancel(), then joins them and examines their TaskEnd. The
 * tasks hold references to the test's locals, so they have to end before the test returns.
 */
#include "korbal_base/task_scope.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "korbal_base/runtime.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/log_capture.hpp"

namespace korbal {
namespace {

using namespace std::chrono_literals;
using korbal::testing::run_async;
using korbal::testing::test_runtime;
using Mailbox = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Opened once from any thread; every wait ends then. A cancelled wait throws operation_aborted.
struct Gate {
  // Nothing is ever sent; only the closing matters. The channel is the concurrent kind because the
  // test thread may close it while runtime threads wait.
  Mailbox mailbox{test_runtime().executor()};
  void open() { mailbox.close(); }
  asio::awaitable<void> wait() {
    // A wait that begins after open() skips the loop and returns at once.
    while (mailbox.is_open()) {
      // as_tuple delivers the error as a value, so that the close, which ends the wait normally,
      // can be told from a cancellation.
      auto [ec] = co_await mailbox.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec != asio::experimental::error::channel_closed)
        throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

JoinHandle spawn_task(std::string name, asio::awaitable<void> task) {
  return test_runtime().tasks().spawn(std::move(name), std::move(task));
}

// Takes the handle by value, so the coroutine frame keeps its own copy for as long as it waits.
asio::awaitable<TaskEnd> join(JoinHandle handle) {
  co_return co_await handle.join();
}

asio::awaitable<void> writes_after(Gate& gate, std::atomic<bool>& written) {
  co_await gate.wait();
  written = true;
}

// Joins `task`, notes whether its last write was there when join returned, then waits long (so
// that a cancellation that arrived meanwhile ends it).
asio::awaitable<void> joiner(JoinHandle task, const std::atomic<bool>& written,
                             std::promise<asio::any_io_executor>& joining, std::atomic<int>& seen) {
  // Gives the test the executor this coroutine runs on, so that it can queue handlers behind the
  // joiner's.
  joining.set_value(co_await asio::this_coro::executor);
  co_await task.join();
  // `seen` starts at -1, so the test can tell a join that has not returned (-1) from one that
  // returned before the write (0) or after it (1).
  seen = written ? 1 : 0;
  co_await sleep_for(1h);
}

TEST(JoinHandle, AJoinerCancelledWhileItWaitsReturnsOnlyAfterTheTasksEndThenSeesItsCancellation) {
  Gate gate;
  std::atomic<bool> written{false};
  std::atomic<int> seen{-1};
  std::promise<asio::any_io_executor> joining;
  JoinHandle task = spawn_task("writer", writes_after(gate, written));
  JoinHandle waiting = spawn_task("joiner", joiner(task, written, joining, seen));
  const asio::any_io_executor joiners_strand = joining.get_future().get();
  // Delivered on the joiner's strand once it waits inside join; the two hops through that strand
  // let the cancellation and the joiner's wake-up by it run before the task may end.
  waiting.cancel();
  for (int hop = 0; hop < 2; ++hop) asio::post(joiners_strand, asio::use_future).get();
  EXPECT_FALSE(waiting.finished());
  // The gate is still closed, so the writer has not ended, and the cancelled joiner must still be
  // inside join.
  EXPECT_EQ(seen.load(), -1);
  gate.open();
  TaskEnd joiner_end = run_async(join(waiting));
  EXPECT_EQ(seen.load(), 1);
  // The cancellation was held back by join, not lost: it ends the joiner in its long sleep.
  EXPECT_EQ(joiner_end.how, TaskEnd::How::Cancelled);
  // Cancelling a joiner must not reach the task it waits for.
  EXPECT_EQ(task.end().how, TaskEnd::How::Returned);
}

asio::awaitable<void> throws_after(Gate& gate) {
  co_await gate.wait();
  throw std::runtime_error("boom");
}

TEST(JoinHandle, EveryJoinerSeesTheEndAndHowItEnded) {
  testing::LogCapture log("korbal_program_indexer::runtime");
  Gate gate;
  JoinHandle task = spawn_task("thrower", throws_after(gate));
  auto both = [](JoinHandle t, Gate& g) -> asio::awaitable<std::pair<TaskEnd, TaskEnd>> {
    auto executor = co_await asio::this_coro::executor;
    auto first = asio::co_spawn(executor, join(t), asio::use_awaitable);
    auto second = asio::co_spawn(executor, join(t), asio::use_awaitable);
    g.open();
    TaskEnd a = co_await std::move(first);
    TaskEnd b = co_await std::move(second);
    co_return std::pair{a, b};
  };
  auto [a, b] = run_async(both(task, gate));
  TaskEnd late = run_async(join(task));  // after the end: at once
  for (const TaskEnd& end : {a, b, late}) {
    EXPECT_EQ(end.how, TaskEnd::How::Threw);
    EXPECT_EQ(end.describe(), "it threw: boom");
  }
  EXPECT_TRUE(log.contains("ERROR", "Task thrower ended by an exception: boom"));
}

TEST(JoinFirst, GivesTheFirstTaskToEnd) {
  Gate never, soon;
  std::vector<JoinHandle> tasks{spawn_task("a", never.wait()), spawn_task("b", soon.wait())};
  soon.open();
  // The result is an index into `tasks`: only "b" at index 1 can end, as the gate of "a" is never
  // opened.
  EXPECT_EQ(run_async(join_first(tasks)), 1u);
  tasks[0].cancel();
  // Besides checking the end, this join keeps `never` alive until "a" has stopped using it.
  EXPECT_EQ(run_async(join(tasks[0])).how, TaskEnd::How::Cancelled);
}

// A child that counts its start, waits for `gate` (also once cancelled, like a child that
// cleans up), then counts its end.
asio::awaitable<void> slow_to_end(Gate& started_all, std::atomic<int>& started, int children, Gate& gate,
                                  std::atomic<int>& ended) {
  struct Count {
    std::atomic<int>& n;
    ~Count() { ++n; }
  } count{ended};
  // The increment yields 5 for just one of five children, so the last to start opens the gate, and
  // the test does not cancel before every body has begun.
  if (++started == children) started_all.open();
  try {
    co_await sleep_for(1h);
  } catch (const boost::system::system_error&) {
  }
  // Once cancelled, a coroutine would throw again at its next co_await. Switching that off lets
  // the child wait for the gate as a slow cleanup would.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await gate.wait();
}

asio::awaitable<void> spawns_children(TaskScope& scope, Gate& started_all, std::atomic<int>& started,
                                      Gate& gate, std::atomic<int>& ended) {
  for (int i = 0; i < 5; ++i) scope.spawn("child", slow_to_end(started_all, started, 5, gate, ended));
  co_await sleep_for(1h);
}

asio::awaitable<void> owner(Gate& started_all, std::atomic<int>& started, Gate& gate, std::atomic<int>& ended,
                            std::atomic<int>& ended_at_owner_end) {
  // Declared outside the try block, so the scope still exists when the handler below takes its
  // count.
  TaskScope scope(co_await asio::this_coro::executor, "owner");
  try {
    co_await scoped(scope, spawns_children(scope, started_all, started, gate, ended));
  } catch (...) {
    // Sampled as soon as scoped has thrown: a value below 5 would mean that the owner got out
    // before its children had ended.
    ended_at_owner_end = ended.load();
    throw;
  }
}

TEST(TaskScope, CancellingTheOwnerCancelsEveryChildAndItsEndWaitsForThem) {
  Gate started_all, gate;
  std::atomic<int> started{0}, ended{0}, ended_at_owner_end{-1};
  JoinHandle task = spawn_task("owner", owner(started_all, started, gate, ended, ended_at_owner_end));
  run_async(started_all.wait());
  task.cancel();
  // Every child has its cancellation but cannot end before the gate opens, nor can the owner.
  EXPECT_FALSE(task.finished());
  EXPECT_EQ(ended.load(), 0);
  gate.open();
  EXPECT_EQ(run_async(join(task)).how, TaskEnd::How::Cancelled);
  EXPECT_EQ(ended_at_owner_end.load(), 5);
}

asio::awaitable<void> fails(std::string text) {
  co_await sleep_for(1ms);
  // The short sleep before this makes the failure come from a child that has already been
  // suspended once.
  throw std::runtime_error(text);
}

asio::awaitable<void> fail_and_wait(TaskScope& scope, bool waits, JoinHandle& sibling) {
  // The handle is passed out by reference so that the test can examine the sibling after the scope
  // is gone.
  sibling = scope.spawn("sibling", sleep_for(1h));
  scope.spawn("block of slot 7", fails("bad block"));
  // Without this wait the body returns while its children still run, and scoped itself has to
  // notice the failure.
  if (waits) co_await scope.wait();
}

asio::awaitable<std::string> failing_owner(bool waits, JoinHandle& sibling) {
  TaskScope scope(co_await asio::this_coro::executor, "parser");
  try {
    co_await scoped(scope, fail_and_wait(scope, waits, sibling));
  } catch (const ChildFailed& e) {
    co_return e.what();
  }
  co_return "no failure";
}

TEST(TaskScope, AChildsExceptionFailsTheOwnerAndCancelsTheOtherChildren) {
  testing::LogCapture log("korbal_program_indexer::runtime");
  for (bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "the owner waits for its children" : "the owner returns at once");
    // A task that ends at once supplies a handle for failing_owner to overwrite with the
    // sibling's.
    JoinHandle sibling = spawn_task("placeholder", []() -> asio::awaitable<void> { co_return; }());
    EXPECT_EQ(run_async(failing_owner(waits, sibling)), "block of slot 7 threw: bad block");
    // Read without a join: the owner has returned, so its children must have ended already.
    EXPECT_EQ(sibling.end().how, TaskEnd::How::Cancelled);
  }
  EXPECT_TRUE(log.contains("ERROR", "Task block of slot 7 ended by an exception: bad block"));
}

asio::awaitable<void> counts_running(std::atomic<int>& running, std::atomic<int>& most,
                                     std::atomic<int>& ran) {
  const int now = ++running;
  // Raises `most` to `now` unless it is already as high. A failed exchange reloads `seen`: with
  // now = 2 and another child storing 2 first, `seen` becomes 2 and the loop stops.
  for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
  }
  co_await sleep_for(1ms);
  --running;
  ++ran;
}

asio::awaitable<void> bounded_owner(std::atomic<int>& running, std::atomic<int>& most,
                                    std::atomic<int>& ran) {
  TaskScope scope(co_await asio::this_coro::executor, "poller", 2);
  auto body = [](TaskScope& s, std::atomic<int>& r, std::atomic<int>& m,
                 std::atomic<int>& n) -> asio::awaitable<void> {
    for (int i = 0; i < 12; ++i) {
      // Taken before the spawn, so the loop itself pauses while two children hold permits. The
      // permit then moves into the child.
      auto permit = co_await s.acquire();
      s.spawn(std::move(permit), "fetch", counts_running(r, m, n));
    }
    co_await s.wait();
    // A child that never runs gives its permit back as well.
    s.cancel();
    auto permit = co_await s.acquire();
    s.spawn(std::move(permit), "never runs", counts_running(r, m, n));
    co_await s.wait();
    for (int i = 0; i < 2; ++i) {
      auto again = co_await s.acquire();
      (void)again;
    }
  };
  auto work = body(scope, running, most, ran);
  co_await scoped(scope, std::move(work));
}

TEST(TaskScope, ABoundedScopeRunsAtMostItsBoundAndEveryPermitComesBack) {
  std::atomic<int> running{0}, most{0}, ran{0};
  run_async(bounded_owner(running, most, ran));
  // Exactly 2: more would break the bound, and 1 would mean that the children ran one after
  // another.
  EXPECT_EQ(most.load(), 2);
  // The loop spawns 12; the child spawned after s.cancel() must not raise this to 13.
  EXPECT_EQ(ran.load(), 12);
}

}  // namespace
}  // namespace korbal
