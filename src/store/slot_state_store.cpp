#include "store/slot_state_store.hpp"

#include <sqlite3.h>

#include <ranges>

#include <fmt/ranges.h>

#include "korbal_base/backoff.hpp"
#include "korbal_base/sleep.hpp"

namespace korbal::indexer {

namespace {

// The slot's 64 bits as the signed integer they are stored as.
long long stored_slot(std::uint64_t slot) {
  return static_cast<long long>(slot);
}

// Whether the connection's failure is one of a file that nothing makes readable by waiting:
// SQLite's open itself failed (whatever its result code: a missing folder, no permission, a URI
// it refuses), or the connection's pragmas, the first reads of the file, find it is not a
// database, a corrupt one, or one whose log SQLite cannot open. Pragmas that meet a lock or an
// I/O error are not: the step is tried again.
bool unopenable(const ConnectionFailure& failure) {
  switch (failure.step) {
    case ConnectionFailure::Step::open:
      return true;
    case ConnectionFailure::Step::setup: {
      const int code = failure.error.code();
      return code == SQLITE_NOTADB || code == SQLITE_CORRUPT || code == SQLITE_CANTOPEN;
    }
    case ConnectionFailure::Step::wait:
      break;
  }
  return false;
}

// A pool over `sqlite_path` with its first connection opened and idle. The connection comes
// first, on its own: its failure says whether it was the open, which a unit of work's would not.
asio::awaitable<std::expected<SqlitePool, DatabaseFailure>> connected_pool(std::string sqlite_path) {
  auto pool = SqlitePool::create(std::move(sqlite_path));
  if (!pool) co_return std::unexpected(DatabaseFailure{false, std::move(pool.error())});
  auto connected = co_await pool->connect();
  if (!connected) {
    const bool cannot_open = unopenable(connected.error());
    co_return std::unexpected(DatabaseFailure{cannot_open, std::move(connected.error().error)});
  }
  co_return std::move(*pool);
}

}  // namespace

asio::awaitable<std::expected<SqlitePool, DatabaseFailure>> init_sqlite_pool(std::string sqlite_path) {
  auto pool = co_await connected_pool(std::move(sqlite_path));
  if (!pool) co_return pool;
  auto done = co_await pool->run([](sqlite3* db) -> Result<void> {
    char* message = nullptr;
    if (const int rc = sqlite3_exec(db, setup_batch, nullptr, nullptr, &message); rc != SQLITE_OK) {
      std::string why = message ? message : sqlite_message(db);
      sqlite3_free(message);
      return std::unexpected(Error(std::move(why), rc & 0xff));
    }
    return {};
  });
  if (!done) co_return std::unexpected(DatabaseFailure{false, std::move(done.error())});
  co_return pool;
}

asio::awaitable<Result<void>> upsert_block_state(const SqlitePool& pool, std::uint64_t slot,
                                                 std::string commitment, std::string status,
                                                 std::optional<std::string> error,
                                                 std::optional<std::string> error_message) {
  std::string error_text = error.value_or("");
  std::string message_text = error_message.value_or("");
  co_return co_await pool.run([&](sqlite3* db) -> Result<void> {
    auto stmt = Statement::prepare(db, upsert_block_state_sql);
    if (!stmt) return std::unexpected(stmt.error());
    // The slot's 64 bits are stored as a signed integer.
    for (auto bound :
         {stmt->bind_int64(1, stored_slot(slot)), stmt->bind_text(2, commitment), stmt->bind_text(3, status),
          stmt->bind_text(4, error_text), stmt->bind_text(5, message_text)})
      if (!bound) return bound;
    auto stepped = stmt->step();
    if (!stepped) return std::unexpected(stepped.error());
    return {};
  });
}

asio::awaitable<Result<void>> record_pending_slots(const SqlitePool& pool,
                                                   std::span<const std::uint64_t> slots,
                                                   std::string commitment) {
  if (slots.empty()) co_return Result<void>{};
  const std::string array = fmt::format("[{}]", fmt::join(slots | std::views::transform(stored_slot), ","));
  co_return co_await pool.run([&](sqlite3* db) -> Result<void> {
    auto stmt = Statement::prepare(db, record_pending_slots_sql);
    if (!stmt) return std::unexpected(stmt.error());
    for (auto bound : {stmt->bind_text(1, commitment), stmt->bind_text(2, array)})
      if (!bound) return bound;
    auto stepped = stmt->step();
    if (!stepped) return std::unexpected(stepped.error());
    return {};
  });
}

asio::awaitable<std::expected<ResumePoint, DatabaseFailure>> read_resume_point(std::string sqlite_path,
                                                                               std::string commitment) {
  auto pool = co_await connected_pool(std::move(sqlite_path));
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  // The read takes the connection just opened, and its failures are tried again.
  auto read = co_await pool->run([&](sqlite3* db) -> Result<ResumePoint> {
    ResumePoint point;
    for (const char* sql : {latest_completed_slot_sql, latest_recorded_slot_sql}) {
      auto highest = Statement::prepare(db, sql);
      if (!highest) {
        // A first run: the table is created later in start-up.
        if (sqlite3_errcode(db) == SQLITE_ERROR && sqlite_message(db).starts_with("no such table"))
          return point;
        return std::unexpected(highest.error());
      }
      if (auto bound = highest->bind_text(1, commitment); !bound) return std::unexpected(bound.error());
      auto row = highest->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) continue;
      if (!highest->column_is_integer(0)) return fail("the stored slot is not an integer");
      point.slot = static_cast<std::uint64_t>(highest->column_int64(0));
      break;
    }
    if (!point.slot) return point;

    auto pending = Statement::prepare(db, pending_slots_up_to_sql);
    if (!pending) return std::unexpected(pending.error());
    if (auto bound = pending->bind_text(1, commitment); !bound) return std::unexpected(bound.error());
    if (auto bound = pending->bind_int64(2, stored_slot(*point.slot)); !bound)
      return std::unexpected(bound.error());
    for (;;) {
      auto next = pending->step();
      if (!next) return std::unexpected(next.error());
      if (!*next) break;
      if (!pending->column_is_integer(0)) return fail("a stored pending slot is not an integer");
      point.pending.push_back(static_cast<std::uint64_t>(pending->column_int64(0)));
    }
    return point;
  });
  if (!read) co_return std::unexpected(DatabaseFailure{false, std::move(read.error())});
  co_return std::move(*read);
}

asio::awaitable<void> write_until_done(std::function<asio::awaitable<Result<void>>()> write,
                                       std::function<void(const Error&)> on_failure, RowWriteRetry retry) {
  Backoff pauses(retry.first, retry.ceiling);
  for (;;) {
    auto attempt = write();
    auto written = co_await std::move(attempt);
    if (written) co_return;
    on_failure(written.error());
    auto pause = sleep_for(pauses.next());
    co_await std::move(pause);
  }
}

}  // namespace korbal::indexer
