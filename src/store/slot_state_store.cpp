#include "korbal_indexer/slot_state_store.hpp"

#include <sqlite3.h>

namespace korbal::indexer {

asio::awaitable<Result<SqlitePool>> init_sqlite_pool(std::string sqlite_path) {
  auto pool = SqlitePool::create(std::move(sqlite_path));
  if (!pool) co_return pool;
  auto done = co_await pool->run([](sqlite3* db) -> Result<void> {
    char* message = nullptr;
    if (sqlite3_exec(db, kSetupBatch, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string why = message ? message : sqlite_message(db);
      sqlite3_free(message);
      return fail(std::move(why));
    }
    return {};
  });
  if (!done) co_return std::unexpected(done.error());
  co_return pool;
}

asio::awaitable<Result<void>> upsert_block_state(const SqlitePool& pool, std::uint64_t slot,
                                                 std::string commitment, std::string status,
                                                 std::optional<std::string> error,
                                                 std::optional<std::string> error_message) {
  std::string error_text = error.value_or("");
  std::string message_text = error_message.value_or("");
  co_return co_await pool.run([&](sqlite3* db) -> Result<void> {
    auto stmt = Statement::prepare(db, kUpsertBlockState);
    if (!stmt) return std::unexpected(stmt.error());
    // The slot's 64 bits are stored as a signed integer.
    for (auto bound :
         {stmt->bind_int64(1, static_cast<long long>(slot)), stmt->bind_text(2, commitment),
          stmt->bind_text(3, status), stmt->bind_text(4, error_text), stmt->bind_text(5, message_text)})
      if (!bound) return bound;
    auto stepped = stmt->step();
    if (!stepped) return std::unexpected(stepped.error());
    return {};
  });
}

asio::awaitable<Result<std::optional<std::uint64_t>>> latest_completed_slot(std::string sqlite_path,
                                                                            std::string commitment) {
  auto pool = SqlitePool::create(std::move(sqlite_path));
  if (!pool) co_return std::unexpected(pool.error());
  co_return co_await pool->run([&](sqlite3* db) -> Result<std::optional<std::uint64_t>> {
    auto stmt = Statement::prepare(db, kLatestCompletedSlot);
    if (!stmt) {
      // A first run: the table is created later in start-up.
      if (sqlite3_errcode(db) == SQLITE_ERROR && sqlite_message(db).starts_with("no such table"))
        return std::nullopt;
      return std::unexpected(stmt.error());
    }
    if (auto bound = stmt->bind_text(1, commitment); !bound) return std::unexpected(bound.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    if (!stmt->column_is_integer(0)) return fail("the stored slot is not an integer");
    return static_cast<std::uint64_t>(stmt->column_int64(0));
  });
}

}  // namespace korbal::indexer
