#pragma once
// The slot-state store: the table `block_states` with one row per slot and commitment label,
// saying whether the slot's block was processed ("Completed") or rejected ("Failed"), or is
// still on its way ("Pending": listed, and not yet finished), and the resume lookup that gives
// back where an earlier run stopped with the pending slots at or below it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korbal_base/error.hpp"
#include "store/sqlite_pool.hpp"

namespace korbal::indexer {

// The set-up batch: pragmas and the table. Its text is kept as it stands, since SQLite stores
// the CREATE TABLE text in the database file.
inline constexpr const char* setup_batch =
    "PRAGMA journal_mode=WAL;\n"
    "                PRAGMA synchronous=NORMAL;\n"
    "                PRAGMA wal_autocheckpoint=1000;\n"
    "                PRAGMA busy_timeout=5000;\n"
    "                CREATE TABLE IF NOT EXISTS block_states (\n"
    "                slot INTEGER NOT NULL,\n"
    "                commitment TEXT NOT NULL,\n"
    "                status TEXT NOT NULL,\n"
    "                error TEXT,\n"
    "                error_message TEXT,\n"
    "                created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "                updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "                PRIMARY KEY (slot, commitment)\n"
    "            );";

inline constexpr const char* upsert_block_state_sql =
    "INSERT INTO block_states (slot, commitment, status, error, error_message) VALUES (?1, ?2, ?3, "
    "NULLIF(?4, ''), "
    "NULLIF(?5, ''))\n"
    "             ON CONFLICT(slot, commitment) DO UPDATE SET\n"
    "                status = excluded.status,\n"
    "                error = COALESCE(excluded.error, block_states.error),\n"
    "                error_message = COALESCE(excluded.error_message, block_states.error_message),\n"
    "                updated_at = CURRENT_TIMESTAMP";

inline constexpr const char* latest_completed_slot_sql =
    "SELECT slot FROM block_states WHERE commitment = ?1 AND status = 'Completed' ORDER BY slot DESC LIMIT 1";

// A "Pending" row for every slot of a JSON array (?2) that has no row under the label yet; one
// statement, so one transaction.
inline constexpr const char* record_pending_slots_sql =
    "INSERT INTO block_states (slot, commitment, status) SELECT value, ?1, 'Pending' FROM json_each(?2) "
    "WHERE true ON CONFLICT(slot, commitment) DO NOTHING";

// The highest slot with a row of any status: how far an earlier run listed.
inline constexpr const char* latest_recorded_slot_sql =
    "SELECT slot FROM block_states WHERE commitment = ?1 ORDER BY slot DESC LIMIT 1";

inline constexpr const char* pending_slots_up_to_sql =
    "SELECT slot FROM block_states WHERE commitment = ?1 AND status = 'Pending' AND slot <= ?2 ORDER BY slot";

// Why a step on the database (the set-up, the resume lookup) did not succeed. `unopenable`: the
// database could not be opened at all, which no wait changes: SQLite's open itself failed,
// whatever its result code (a missing folder, no permission, a "file:" URI it refuses), or the
// connection's pragmas, the first reads of the file, found one that is not a database, whose
// schema is corrupt or whose log cannot be opened. Otherwise the step may succeed when tried
// again: a lock or an I/O error met by those pragmas, or a failure of the step's own work (its
// set-up batch or reads: locked, an I/O error, a corrupt table).
struct DatabaseFailure {
  bool unopenable = false;
  Error error;
};

// Creates the pool over `sqlite_path`, opens its first connection and runs the set-up batch on
// it; the connection stays idle in the returned pool. One try (start-up tries it again).
asio::awaitable<std::expected<SqlitePool, DatabaseFailure>> init_sqlite_pool(std::string sqlite_path);

// Inserts or updates the row of (slot, commitment). An absent or empty `error` or
// `error_message` is stored as NULL on a new row and keeps the stored text on an existing one.
asio::awaitable<Result<void>> upsert_block_state(const SqlitePool& pool, std::uint64_t slot,
                                                 std::string commitment, std::string status,
                                                 std::optional<std::string> error,
                                                 std::optional<std::string> error_message);

// Gives every slot of `slots` that has no row under `commitment` a "Pending" row, in one
// transaction; rows that exist, whatever their status, stay as they are.
asio::awaitable<Result<void>> record_pending_slots(const SqlitePool& pool,
                                                   std::span<const std::uint64_t> slots,
                                                   std::string commitment);

// Where a restart resumes: after the highest slot stored as "Completed"; while no slot is
// "Completed" yet, after the highest slot with any row, so that a stop before the first completed
// slot skips none of the slots it had listed or the ones after them. With it come the slots
// still "Pending" (listed before a stop and never finished) at or below it, in the order of their
// stored values. Empty when the label has no row.
struct ResumePoint {
  std::optional<std::uint64_t> slot;
  std::vector<std::uint64_t> pending;
};

// The resume lookup on a short-lived pool of its own, both reads in one unit of work; a plain
// path and a "file:" URI are read alike, by SQLite. An empty point when nothing is stored yet (no
// table, or no row of the label); a failure otherwise (a file that cannot be opened, a locked,
// unreadable or corrupt database, a non-integer slot). One try, like the set-up.
asio::awaitable<std::expected<ResumePoint, DatabaseFailure>> read_resume_point(std::string sqlite_path,
                                                                               std::string commitment);

// Pauses between the tries of a row write that failed.
struct RowWriteRetry {
  std::chrono::milliseconds first{500};
  std::chrono::milliseconds ceiling{8000};
};

// Runs `write` until it succeeds, calling `on_failure` with each failure's error and pausing as
// `retry` says before the next try: a row is never dropped, and whoever waits for it backs up
// behind a database that cannot be written.
asio::awaitable<void> write_until_done(std::function<asio::awaitable<Result<void>>()> write,
                                       std::function<void(const Error&)> on_failure,
                                       RowWriteRetry retry = {});

}  // namespace korbal::indexer
