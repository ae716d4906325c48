#pragma once
// The AMQP layer of the service: the events exchange and a pool of broker connections.
//
// Each pooled connection is driven by a thread of its own (the client library blocks, and a
// connection must not be used from two threads) and keeps one channel in confirm mode open for
// as long as it lives: many messages are in flight on it at once, each settled by the ack or
// nack of its delivery tag. Waiting callers are served in arrival order; an awaiting task
// resumes on its own executor.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korbal_amqp/amqp_properties.hpp"
#include "korbal_base/error.hpp"

namespace korbal::common {

namespace amqp_detail {
class AmqpConnectionPool;
}

// How the broker confirmed a message: taken by the exchange, or returned as unroutable (no
// queue was bound) and then acked.
enum class Delivery { Routed, Returned };

class AmqpConnection {
 public:
  // The pool for `url` (amqp:// or amqps://). Contacts nobody: the URL is looked at when the
  // first connection is opened, so an unusable URL fails the first operation.
  static Result<AmqpConnection> create(std::optional<std::string> exchange_name,
                                       std::optional<std::string> second_name, std::string url,
                                       AmqpConnectionSettings settings = {});

  const std::string& exchange_name() const { return exchange_name_; }
  const std::string& second_name() const { return second_name_; }

  // Declares `exchange_name` with `kind`: durable, not passive, not auto-deleted, not internal,
  // waiting for declare-ok, on a channel of its own.
  boost::asio::awaitable<Result<void>> create_exchange(std::string kind, FieldTable arguments) const;

  // Publishes `body` to `exchange_name` (mandatory, not immediate) on a pooled connection's
  // confirm channel and succeeds only when the broker acks it. A message returned as unroutable
  // and then acked is a success. A nack, a channel closed by the broker or a lost connection
  // fails it. `routing_key`, `body` and `properties` must outlive the call.
  boost::asio::awaitable<Result<Delivery>> publish_message(std::string_view routing_key,
                                                           std::string_view body,
                                                           const BasicProperties& properties) const;

  // Connections (with their threads) the pool holds now, live or not.
  std::size_t pool_connections() const;

 private:
  AmqpConnection(std::string exchange_name, std::string second_name,
                 std::shared_ptr<amqp_detail::AmqpConnectionPool> pool);

  std::string exchange_name_;
  std::string second_name_;
  std::shared_ptr<amqp_detail::AmqpConnectionPool> pool_;
};

}  // namespace korbal::common
