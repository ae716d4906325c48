#pragma once
// A pool of connections to one SQLite database file. Every unit of database work runs on the
// blocking pool with a connection of its own while the calling task waits; callers that find
// every connection busy wait in arrival order.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "korbal_base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace korbal::indexer {

namespace asio = boost::asio;

// Run on every connection the pool opens. These pragmas hold per connection, not per file, so the
// store's set-up batch, run on one connection, does not set them for the others. The busy
// timeout comes first: the others read the file, which another connection may have locked.
inline constexpr const char* connection_pragmas =
    "PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=1000;";

// How the message of a connection that could not be opened at all begins; ": ", SQLite's reason,
// ": " and the path follow it in the same message.
inline constexpr const char* open_failure = "Error occurred while creating a new object";

// Why no connection could be had, with the step that failed: the wait for a permit (cancelled),
// SQLite's open itself (the path or URI refused, whatever its result code: a missing folder, no
// permission, an unknown mode or VFS, a bad authority), or the connection's pragmas run right
// after it, the first reads of the file (locked, an I/O error, not a database).
struct ConnectionFailure {
  enum class Step { wait, open, setup };
  Step step;
  Error error;
};

class SqlitePool {
 public:
  // Twice the number of CPUs available to the process.
  static std::size_t default_max_size();

  // A pool over `path`; opens nothing yet. Fails only for an unusable size.
  static Result<SqlitePool> create(std::string path, std::size_t max_size = default_max_size());

  // Runs `work` on a pooled connection on the blocking pool. A connection is opened when none
  // is idle and the pool is below its size. Errors: the open failure ("Error occurred while
  // creating a new object: " SQLite's reason ": " the path), a failure of the connection's
  // pragmas (SQLite's message, such as "file is not a database"), "Panic" when the work threw
  // (its connection is discarded), or the work's own error. SQLite's failures carry its primary
  // result code as the error's code (for the open failure, SQLITE_CANTOPEN for a file it cannot
  // open, SQLITE_ERROR for a URI it refuses); the others carry 0.
  //
  // `work` is callable as Result<T>(sqlite3*).
  template <class F, class R = std::invoke_result_t<F&, sqlite3*>>
  asio::awaitable<R> run(F work) const {
    // The coroutine holds the pool's shared state, not this handle, which may be gone before the
    // work has run.
    return run_in<F, R>(state_, std::move(work));
  }

  // Has a connection ready for the next unit of work: an idle one, else one opened with its
  // pragmas set, left idle. Its failure says which step failed, which `run`'s error does not.
  asio::awaitable<std::expected<void, ConnectionFailure>> connect() const { return connect_in(state_); }

  // Connections open now (idle or in use).
  std::size_t open_connections() const;
  std::size_t idle_connections() const;
  // Callers waiting for a connection.
  std::size_t waiting() const;

 public:
  struct State;

 private:
  explicit SqlitePool(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // The part of `run` that does not depend on the work's type, out of line: runs `unit` on a
  // pooled connection on the blocking pool. False when `unit` threw; an error when no connection
  // could be had.
  static asio::awaitable<Result<bool>> run_unit(std::shared_ptr<State> state,
                                                std::function<void(sqlite3*)> unit);
  static asio::awaitable<std::expected<void, ConnectionFailure>> connect_in(std::shared_ptr<State> state);

  template <class F, class R>
  static asio::awaitable<R> run_in(std::shared_ptr<State> state, F work) {
    std::optional<R> result;
    std::function<void(sqlite3*)> unit = [&work, &result](sqlite3* db) { result.emplace(work(db)); };
    auto ran = run_unit(std::move(state), std::move(unit));
    const Result<bool> outcome = co_await std::move(ran);
    if (!outcome) co_return std::unexpected(outcome.error());
    if (!*outcome) co_return std::unexpected(Error("Panic"));
    co_return std::move(*result);
  }

  std::shared_ptr<State> state_;
};

// SQLite's message for the last failure on `db`.
std::string sqlite_message(sqlite3* db);
// The last failure on `db` as an error: SQLite's message, with its primary result code.
std::unexpected<Error> sqlite_failure(sqlite3* db);

// Prepares, binds and steps statements on one connection, finalizing on every path.
class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, const char* sql);
  Statement(Statement&& other) noexcept;
  ~Statement();

  Result<void> bind_int64(int index, long long value);
  Result<void> bind_text(int index, const std::string& value);
  // True for a row, false when done.
  Result<bool> step();
  long long column_int64(int index) const;
  std::string column_text(int index) const;
  // Nothing for NULL.
  std::optional<std::string> column_optional_text(int index) const;
  bool column_is_integer(int index) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

}  // namespace korbal::indexer
