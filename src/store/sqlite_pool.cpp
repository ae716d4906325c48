#include "store/sqlite_pool.hpp"

#include "korbal_base/available_cpus.hpp"

#include <mutex>
#include <vector>

#include <sqlite3.h>

#include "korbal_base/fair_semaphore.hpp"
#include "korbal_base/runtime.hpp"

namespace korbal::indexer {

namespace {

std::expected<sqlite3*, ConnectionFailure> open_connection(const std::string& path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    // One message, so that a line that shows an error's message alone shows the reason and path.
    return std::unexpected(
        ConnectionFailure{ConnectionFailure::Step::open,
                          Error(std::string(open_failure) + ": " + why + ": " + path, rc & 0xff)});
  }
  // Pragmas of the connection, not of the file: every pooled connection sets them.
  char* failure = nullptr;
  rc = sqlite3_exec(db, connection_pragmas, nullptr, nullptr, &failure);
  if (rc != SQLITE_OK) {
    // Setting them reads the file: its own failure (such as "file is not a database"), as the
    // work's first statement would have reported it.
    std::string why = failure ? failure : sqlite3_errmsg(db);
    sqlite3_free(failure);
    sqlite3_close(db);
    return std::unexpected(
        ConnectionFailure{ConnectionFailure::Step::setup, Error(std::move(why), rc & 0xff)});
  }
  return db;
}

}  // namespace

// One permit of `permits` per connection in use (or being opened): callers that find every
// connection busy wait for a permit in arrival order. Idle connections are a free list: the one
// given back last is taken first.
struct SqlitePool::State {
  State(std::string p, std::size_t size) : path(std::move(p)), max_size(size), permits(size) {}
  ~State() {
    for (auto* db : idle) sqlite3_close(db);
  }
  const std::string path;
  const std::size_t max_size;
  FairSemaphore permits;
  mutable std::mutex mutex;
  std::vector<sqlite3*> idle;
  std::size_t open = 0;  // connections opened and not closed
};

namespace {

// A connection in use with its permit: gives the connection back (or closes it when it is not
// healthy) before the permit goes on, however the holder ends.
struct Lease {
  Lease(std::shared_ptr<SqlitePool::State> s, FairSemaphore::Permit p)
      : state(std::move(s)), permit(std::move(p)) {}
  ~Lease() {
    if (!db) return;
    std::lock_guard lock(state->mutex);
    if (healthy) {
      state->idle.push_back(db);
    } else {
      sqlite3_close(db);
      --state->open;
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  std::shared_ptr<SqlitePool::State> state;
  FairSemaphore::Permit permit;
  sqlite3* db = nullptr;
  bool healthy = true;
};

sqlite3* take_idle(SqlitePool::State& state) {
  std::lock_guard lock(state.mutex);
  if (state.idle.empty()) return nullptr;
  sqlite3* db = state.idle.back();
  state.idle.pop_back();
  return db;
}

// A permit and a connection under it: an idle one, else a new one. The lease gives both back
// however the holder ends, also when it is cancelled before it has them.
asio::awaitable<std::expected<std::unique_ptr<Lease>, ConnectionFailure>> lease_connection(
    std::shared_ptr<SqlitePool::State> state) {
  auto permit = co_await state->permits.acquire();
  if (!permit)
    co_return std::unexpected(ConnectionFailure{ConnectionFailure::Step::wait,
                                                Error("the wait for a database connection was cancelled")});
  auto lease = std::make_unique<Lease>(state, std::move(*permit));
  lease->db = take_idle(*state);
  if (!lease->db) {
    // The permit is the right to open one; it goes back when the opening fails or never runs.
    auto open = [path = state->path] { return open_connection(path); };
    auto opened = co_await run_blocking(std::move(open));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    lease->db = *opened;
    std::lock_guard lock(state->mutex);
    ++state->open;
  }
  co_return std::move(lease);
}

}  // namespace

std::size_t SqlitePool::default_max_size() {
  return 2 * common::available_cpus();
}

Result<SqlitePool> SqlitePool::create(std::string path, std::size_t max_size) {
  if (max_size == 0) return fail("the SQLite pool needs a size of at least 1");
  return SqlitePool(std::make_shared<State>(std::move(path), max_size));
}

asio::awaitable<Result<bool>> SqlitePool::run_unit(std::shared_ptr<State> state,
                                                   std::function<void(sqlite3*)> unit) {
  auto lease = co_await lease_connection(std::move(state));
  if (!lease) co_return std::unexpected(std::move(lease.error().error));
  auto call = [&unit, db = (*lease)->db] {
    try {
      unit(db);
      return true;
    } catch (...) {
      return false;
    }
  };
  const bool ran = co_await run_blocking(call);
  (*lease)->healthy = ran;
  co_return ran;
}

asio::awaitable<std::expected<void, ConnectionFailure>> SqlitePool::connect_in(std::shared_ptr<State> state) {
  auto lease = co_await lease_connection(std::move(state));
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  co_return std::expected<void, ConnectionFailure>{};  // the lease leaves the connection idle
}

std::size_t SqlitePool::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

std::size_t SqlitePool::idle_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

std::size_t SqlitePool::waiting() const {
  return state_->permits.waiting();
}

std::string sqlite_message(sqlite3* db) {
  return sqlite3_errmsg(db);
}

std::unexpected<Error> sqlite_failure(sqlite3* db) {
  return std::unexpected(Error(sqlite_message(db), sqlite3_errcode(db)));
}

Result<Statement> Statement::prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return sqlite_failure(db);
  }
  return Statement(db, stmt);
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Result<void> Statement::bind_int64(int index, long long value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return sqlite_failure(db_);
  return {};
}

Result<void> Statement::bind_text(int index, const std::string& value) {
  if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK)
    return sqlite_failure(db_);
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_failure(db_);
}

long long Statement::column_int64(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

std::string Statement::column_text(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)))
              : std::string();
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
  return column_text(index);
}

bool Statement::column_is_integer(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_INTEGER;
}

}  // namespace korbal::indexer
