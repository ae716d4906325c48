#include "store/sqlite_pool.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "korbal_base/runtime.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/eventually.hpp"
#include "korbal_test/temp_dir.hpp"

namespace korbal::indexer {
namespace {

using namespace std::chrono_literals;

using korbal::testing::eventually;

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

struct ConnectionPragmas {
  long long synchronous, wal_autocheckpoint, busy_timeout;
  bool operator==(const ConnectionPragmas&) const = default;
};

Result<long long> pragma(sqlite3* db, const char* sql) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row || !*row) return fail("no row");
  return statement->column_int64(0);
}

// Every pooled connection writes with the same durability and checkpointing, not only the first.
TEST(SqlitePool, EveryConnectionGetsTheConnectionPragmas) {
  testing::TempDir dir;
  constexpr int connections = 3;
  auto pool = SqlitePool::create((dir / "state.db").string(), connections);
  ASSERT_TRUE(pool);
  // Each unit holds its connection until all of them have one, so each runs on a connection of its own.
  std::latch all_held(connections);
  auto read = [&](sqlite3* db) -> Result<ConnectionPragmas> {
    all_held.arrive_and_wait();
    auto s = pragma(db, "PRAGMA synchronous");
    auto w = pragma(db, "PRAGMA wal_autocheckpoint");
    auto b = pragma(db, "PRAGMA busy_timeout");
    if (!s || !w || !b) return fail("a pragma could not be read");
    return ConnectionPragmas{*s, *w, *b};
  };
  std::vector<std::future<Result<ConnectionPragmas>>> reads;
  for (int i = 0; i < connections; ++i)
    reads.push_back(asio::co_spawn(testing::test_runtime().executor(), pool->run(read), asio::use_future));
  for (auto& r : reads) {
    ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
    auto got = r.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (ConnectionPragmas{1, 1000, 5000}));  // synchronous 1 is NORMAL
  }
  EXPECT_EQ(pool->open_connections(), static_cast<std::size_t>(connections));
}

// A connection made ready ahead of the work is left idle for it. A failure says which step
// failed: the open, whatever SQLite's result code (a URI it refuses is SQLITE_ERROR), or the
// connection's pragmas that read the file; neither leaves a connection open.
TEST(SqlitePool, ConnectLeavesItsConnectionIdleOrSaysWhichStepFailed) {
  testing::TempDir dir;
  auto pool = SqlitePool::create((dir / "state.db").string(), 1);
  ASSERT_TRUE(pool);
  auto ready = testing::run_async(pool->connect());
  ASSERT_TRUE(ready) << ready.error().error.message();
  EXPECT_EQ(pool->open_connections(), 1u);
  EXPECT_EQ(pool->idle_connections(), 1u);

  std::ofstream(dir / "text.db") << std::string(4096, 'x');
  struct Case {
    std::string path;
    ConnectionFailure::Step step;
    int code;
  } cases[] = {
      {"file:" + (dir / "x.db").string() + "?mode=bogus", ConnectionFailure::Step::open, SQLITE_ERROR},
      {(dir / "no-such-dir" / "x.db").string(), ConnectionFailure::Step::open, SQLITE_CANTOPEN},
      {(dir / "text.db").string(), ConnectionFailure::Step::setup, SQLITE_NOTADB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto failing = SqlitePool::create(c.path, 1);
    ASSERT_TRUE(failing);
    auto failed = testing::run_async(failing->connect());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().step, c.step);
    EXPECT_EQ(failed.error().error.code(), c.code);
    EXPECT_EQ(failing->open_connections(), 0u);
  }
}

// The work's coroutine keeps the pool alive: the handle it was started from may be gone first.
TEST(SqlitePool, RunOutlivesThePoolHandleItWasCalledOn) {
  testing::TempDir dir;
  auto started = [&] {
    auto pool = SqlitePool::create((dir / "state.db").string(), 1);
    return pool->run([](sqlite3* db) { return pragma(db, "PRAGMA busy_timeout"); });
  }();
  auto done = asio::co_spawn(testing::test_runtime().executor(), std::move(started), asio::use_future);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto got = done.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 5000);
}

}  // namespace
}  // namespace korbal::indexer
