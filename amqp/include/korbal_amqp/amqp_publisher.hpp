#pragma once
// The event publisher: one AmqpConnection whose exchange was declared when it was built.
// Copies are cheap and share the connection pool.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korbal_amqp/amqp_connection.hpp"
#include "korbal_base/error.hpp"

namespace korbal::common {

class AmqpPublisher {
 public:
  // Why the publisher could not be built: the fixed message of the failed step and its cause.
  struct StartError {
    std::string message;
    Error cause;
  };

  // Builds the connection and declares the exchange (`kind`, durable) once; the declaration is
  // the first contact with the broker. Fails with "[AmqpPublisherClient] Failed to establish
  // amqp connection" or "[AmqpPublisherClient] Failed to declare exchange".
  static boost::asio::awaitable<std::expected<AmqpPublisher, StartError>> create(
      std::string url, std::string exchange_name, std::string kind, FieldTable arguments,
      AmqpConnectionSettings settings = {});

  // A publisher over a connection whose exchange is declared already.
  explicit AmqpPublisher(AmqpConnection connection) : connection_(std::move(connection)) {}

  // One confirmed message; the routing key is empty when none is given. A failure is logged at
  // ERROR under the target common::clients::amqp_publisher and returned as "[AmqpPublisherClient]
  // Failed to publish message to amqp due to: ..." without a cause, so that a caller's own line for
  // it follows this one; repeats of one failure within a few seconds are collapsed into a count,
  // written with the next line of the kind or after the next success. Nothing is retried here.
  // `body` and `routing_key` must outlive the call.
  boost::asio::awaitable<Result<Delivery>> publish_message(
      std::string_view body, BasicProperties properties = {},
      std::optional<std::string_view> routing_key = {}) const;

  const AmqpConnection& connection() const { return connection_; }

 private:
  AmqpConnection connection_;
};

}  // namespace korbal::common
