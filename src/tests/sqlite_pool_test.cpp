#include "korbal_indexer/sqlite_pool.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "korbal_test/async.hpp"
#include "korbal_test/temp_dir.hpp"

namespace korbal::indexer {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(1ms))
    if (condition()) return true;
  return false;
}

// A caller that stops waiting for a connection must not take the pool's only connection with it.
TEST(SqlitePool, ACancelledWaiterLeavesNoConnectionBehind) {
  testing::TempDir dir;
  auto pool = SqlitePool::create((dir / "state.db").string(), 1);
  ASSERT_TRUE(pool);
  auto executor = testing::test_runtime().executor();

  // The only connection is held by work that waits for the test.
  std::promise<void> release_holder;
  auto held = release_holder.get_future().share();
  auto holder = asio::co_spawn(executor, pool->run([held](sqlite3*) -> Result<int> {
    held.wait();
    return 1;
  }),
                               asio::use_future);
  ASSERT_TRUE(eventually([&] { return pool->open_connections() == 1 && pool->idle_connections() == 0; }));

  // A second caller queues, then is cancelled.
  auto strand = asio::make_strand(executor);
  asio::cancellation_signal cancel;
  std::promise<std::string> waiter_outcome;
  asio::co_spawn(strand, pool->run([](sqlite3*) -> Result<int> { return 2; }),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Result<int> r) {
                   waiter_outcome.set_value(e ? "exception" : r ? "connection" : r.error().message());
                 }));
  ASSERT_TRUE(eventually([&] { return pool->waiting() == 1; }));
  asio::dispatch(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto outcome = waiter_outcome.get_future();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "the wait for a database connection was cancelled");
  EXPECT_EQ(pool->waiting(), 0u);

  release_holder.set_value();
  ASSERT_EQ(holder.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(*holder.get(), 1);
  // The connection came back: the next caller gets it.
  auto next =
      asio::co_spawn(executor, pool->run([](sqlite3*) -> Result<int> { return 3; }), asio::use_future);
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(*next.get(), 3);
  EXPECT_EQ(pool->open_connections(), 1u);
}

}  // namespace
}  // namespace korbal::indexer
