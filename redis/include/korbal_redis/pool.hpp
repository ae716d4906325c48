#pragma once
// The shared pool of Redis connections of one URL. Callers are served first come, first served;
// connections are opened on first use, up to the pool's size. An idle connection is handed out
// again as it is when it was given back a moment ago and the server has sent nothing on it since;
// otherwise it is checked with PING first (one that fails is dropped and another is taken or
// opened). Building a pool checks the URL and contacts nobody. Copies are cheap and share the pool.
//
// A server that cannot be reached costs its callers little: when a connection cannot be opened,
// the pool remembers that error and fails every get with it at once. After a short pause a dial
// in the background (a task of the runtime) tries again, the gets still failing at once
// meanwhile; a connection that answers PING ends the outage. A slow server is not a down one: a
// command or a check that ends at its deadline fails that caller alone (its connection is
// dropped), and the next get goes on as usual.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korbal_base/error.hpp"
#include "korbal_base/fair_semaphore.hpp"
#include "korbal_redis/connection.hpp"
#include "korbal_redis/url.hpp"

namespace korbal::redis {

struct PoolOptions {
  // 0: twice the number of logical processors.
  std::size_t max_size = 0;
  Timeouts timeouts;
  // An idle connection given back longer ago than this is checked with PING before it is handed
  // out; one given back more recently only when something unasked for arrived on it (a close).
  std::chrono::milliseconds check_idle_after{2000};
  // How long gets fail at once after a failed open before a dial tries again.
  std::chrono::milliseconds retry_pause{1000};
};

class PooledConnection;

class Pool {
 public:
  struct State;

  static Result<Pool> create(std::string_view url, PoolOptions options = {});

  // A connection for the caller alone until the returned handle is dropped.
  boost::asio::awaitable<Result<PooledConnection>> get() const;

  std::size_t max_size() const;
  // Connections open now, in use or idle.
  std::size_t open_count() const;
  // "host:port" or the socket path of the server.
  const std::string& address() const;

 private:
  explicit Pool(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A connection taken from the pool. Dropping it gives the connection back, or closes it when it
// is broken.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept = delete;
  ~PooledConnection();

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<Pool::State> pool, std::unique_ptr<Connection> connection,
                   FairSemaphore::Permit permit)
      : pool_(std::move(pool)), connection_(std::move(connection)), permit_(std::move(permit)) {}

  std::shared_ptr<Pool::State> pool_;
  std::unique_ptr<Connection> connection_;
  // Declared last: released after the connection went back, so the next caller finds it idle.
  FairSemaphore::Permit permit_;
};

}  // namespace korbal::redis
