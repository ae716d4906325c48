#include "store/sqlite_pool.hpp"

#include "korbal_base/available_cpus.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <tuple>
#include <variant>
#include <vector>

#include <sqlite3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korbal::indexer {

namespace {
// A caller waiting for a connection. What it is granted is set under the pool's lock: a
// connection, or (nullptr) the right to open one; then it is woken through its mailbox.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool granted = false;
  sqlite3* db = nullptr;
};

Result<sqlite3*> open_connection(const std::string& path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail("Error occurred while creating a new object: " + why + ": " + path);
  }
  // Pragmas of the connection, not of the file: every pooled connection sets them.
  char* failure = nullptr;
  if (sqlite3_exec(db, connection_pragmas, nullptr, nullptr, &failure) != SQLITE_OK) {
    // Setting them reads the file: its own failure (such as "file is not a database"), as the
    // work's first statement would have reported it.
    std::string why = failure ? failure : sqlite3_errmsg(db);
    sqlite3_free(failure);
    sqlite3_close(db);
    return fail(why);
  }
  return db;
}
}  // namespace

struct SqlitePool::State {
  std::string path;
  std::size_t max_size;
  mutable std::mutex mutex;
  std::vector<sqlite3*> idle;
  std::size_t free_slots;  // connections that may still be opened
  std::deque<std::shared_ptr<Waiter>> waiters;

  ~State() {
    for (auto* db : idle) sqlite3_close(db);
  }
};

std::size_t SqlitePool::default_max_size() {
  return 2 * common::available_cpus();
}

Result<SqlitePool> SqlitePool::create(std::string path, std::size_t max_size) {
  if (max_size == 0) return fail("the SQLite pool needs a size of at least 1");
  auto state = std::make_shared<State>();
  state->path = std::move(path);
  state->max_size = max_size;
  state->free_slots = max_size;
  return SqlitePool(std::move(state));
}

// Under the lock: an idle connection, or the right to open one (nullptr), or a place in the queue.
std::variant<sqlite3*, std::shared_ptr<Waiter>> take_or_queue(SqlitePool::State& state,
                                                              const asio::any_io_executor& executor) {
  std::lock_guard lock(state.mutex);
  if (!state.idle.empty()) {
    sqlite3* db = state.idle.back();
    state.idle.pop_back();
    return db;
  }
  if (state.free_slots > 0) {
    --state.free_slots;
    return static_cast<sqlite3*>(nullptr);
  }
  auto waiter = std::make_shared<Waiter>(executor);
  state.waiters.push_back(waiter);
  return waiter;
}

// A waiter that stops waiting (cancelled) leaves the queue; what it was granted meanwhile goes to
// the next caller, so no connection or slot is lost. Returns the grant when it came first.
std::optional<sqlite3*> leave_queue(SqlitePool::State& state, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(state.mutex);
  if (waiter->granted) return waiter->db;
  std::erase(state.waiters, waiter);
  return std::nullopt;
}

asio::awaitable<Result<sqlite3*>> SqlitePool::acquire(std::shared_ptr<State> state) {
  auto executor = co_await asio::this_coro::executor;
  auto taken = take_or_queue(*state, executor);
  sqlite3* db = nullptr;
  if (auto* queued = std::get_if<std::shared_ptr<Waiter>>(&taken)) {
    const std::shared_ptr<Waiter> waiter = *queued;
    boost::system::error_code ec;
    try {
      std::tie(ec) = co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    } catch (...) {
      if (auto granted = leave_queue(*state, waiter)) release(*state, *granted, true);
      throw;
    }
    if (ec) {
      if (auto granted = leave_queue(*state, waiter)) release(*state, *granted, true);
      co_return fail("the wait for a database connection was cancelled");
    }
    db = waiter->db;
  } else {
    db = std::get<sqlite3*>(taken);
  }
  if (db) co_return db;
  // We hold a free slot: open a connection for it. The slot is given back when the opening
  // fails or never runs.
  Lease slot(state, nullptr);
  slot.healthy = false;
  auto open = [path = state->path] { return open_connection(path); };
  auto opened = co_await run_blocking(std::move(open));
  if (opened) slot.armed = false;
  co_return opened;
}

void SqlitePool::release(State& state, sqlite3* db, bool healthy) {
  if (db && !healthy) {
    sqlite3_close(db);
    db = nullptr;
  }
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(state.mutex);
    if (state.waiters.empty()) {
      if (db)
        state.idle.push_back(db);
      else
        ++state.free_slots;
      return;
    }
    next = std::move(state.waiters.front());
    state.waiters.pop_front();
    next->granted = true;
    next->db = db;
  }
  // The mailbox holds one item and is woken once, so this never fails.
  next->wake.try_send(boost::system::error_code{});
}

std::size_t SqlitePool::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->max_size - state_->free_slots;
}

std::size_t SqlitePool::idle_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

std::size_t SqlitePool::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

std::string sqlite_message(sqlite3* db) {
  return sqlite3_errmsg(db);
}

Result<Statement> Statement::prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(sqlite_message(db));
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
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(sqlite_message(db_));
  return {};
}

Result<void> Statement::bind_text(int index, const std::string& value) {
  if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK)
    return fail(sqlite_message(db_));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_message(db_));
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
