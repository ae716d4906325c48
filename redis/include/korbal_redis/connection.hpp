#pragma once
// One connection to a Redis server: TCP, TLS or a Unix socket, speaking RESP2. Opening it
// authenticates (AUTH) and selects the URL's database (SELECT), or with neither asks PING: an open
// succeeds only once the server has answered. Every exchange has a deadline, so a server that
// stops answering fails the call instead of holding it forever.
//
// A connection serves one caller at a time (the pool hands it to one user); its I/O runs in the
// caller's task.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "korbal_base/error.hpp"
#include "korbal_redis/reply.hpp"
#include "korbal_redis/url.hpp"

namespace korbal::redis {

struct Timeouts {
  // The name lookup, the connect, the TLS handshake, AUTH and SELECT (or PING) together.
  std::chrono::milliseconds connect{5000};
  // One command: sending it and reading its reply.
  std::chrono::milliseconds command{10000};
};

// The words of one command, as views of the caller's texts.
template <class... Words>
std::array<std::string_view, sizeof...(Words)> words(const Words&... w) {
  return {std::string_view(w)...};
}

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects on the caller's executor.
  static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> open(ConnectionInfo info,
                                                                          Timeouts timeouts = {});

  // Sends one command and awaits its reply. An error reply fails with the server's text and keeps
  // the connection usable; a transport failure, a protocol error or a timeout fails too and marks the
  // connection broken. The arguments are copied out before this returns.
  // Build the words into a named array first (`auto ping = words("PING");`): g++ 12 mishandles
  // braced temporaries inside a co_await expression.
  boost::asio::awaitable<Result<Reply>> command(std::span<const std::string_view> args);

  // Told how many commands of a pipeline, counted from the first, were wholly written to the
  // connection.
  using Written = std::function<void(std::size_t commands)>;

  // Sends every command of `commands` at once and then awaits their replies, in order: each outcome
  // as `command` gives it, so an error reply fails that command alone. A transport failure, a
  // protocol error or a timeout fails the command it met and every later one, and marks the
  // connection broken. One deadline of the command timeout covers the whole exchange.
  //
  // `written`, when given, is called once the write of the commands has ended, before any reply
  // is read: with all of them after a write that succeeded, fewer after one that failed or met the
  // deadline part-way. It is not called when nothing was sent (a broken connection, a command that
  // could not be formatted). A command not written cannot have reached the server; one written may
  // have run there, whatever its outcome here says.
  boost::asio::awaitable<std::vector<Result<Reply>>> pipeline(
      std::span<const std::vector<std::string_view>> commands, Written written = {});

  // Reads the next reply without sending anything (replies that the server pushes, as after
  // MONITOR). Waits at most `timeout`.
  boost::asio::awaitable<Result<Reply>> next_reply(std::chrono::milliseconds timeout);

  // True after a failure that leaves the connection's state unknown; such a connection is dropped.
  bool broken() const;
  // True when a step ended at its deadline (the server did not answer in time); such a
  // connection is broken too.
  bool timed_out() const;
  // True when the server sent something that no command asked for, or closed the connection:
  // on an idle connection, a sign that it cannot be used as it is. Sends nothing and does not wait.
  bool input_waiting() const;
  // "host:port" or the socket path.
  const std::string& address() const;

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korbal::redis
