/*
 * Declares an exchange and then publishes confirmed messages to it, giving each failure a fixed
 * opening text. The connection object comes first and the declaration goes through it, so creation
 * ends at the first step that fails. The counter of repeated failures is shared by all publishers
 * in the process, which collapses equal failures across them.
 */
#include "korbal_amqp/amqp_publisher.hpp"

#include "korbal_base/log.hpp"
#include "korbal_base/repeated_lines.hpp"

namespace korbal::common {

boost::asio::awaitable<std::expected<AmqpPublisher, AmqpPublisher::StartError>> AmqpPublisher::create(
    std::string url, std::string exchange_name, std::string kind, FieldTable arguments,
    AmqpConnectionSettings settings) {
  // An unusable URL or an unreachable broker does not show here but in the declaration below,
  // since building the pool contacts nobody.
  auto connection = AmqpConnection::create(std::move(exchange_name), std::nullopt, std::move(url), settings);
  if (!connection)
    co_return std::unexpected(StartError{"[AmqpPublisherClient] Failed to establish amqp connection",
                                         std::move(connection.error())});
  auto declared = co_await connection->create_exchange(std::move(kind), std::move(arguments));
  if (!declared)
    co_return std::unexpected(
        StartError{"[AmqpPublisherClient] Failed to declare exchange", std::move(declared.error())});
  co_return AmqpPublisher(std::move(*connection));
}

boost::asio::awaitable<Result<Delivery>> AmqpPublisher::publish_message(
    std::string_view body, BasicProperties properties, std::optional<std::string_view> routing_key) const {
  static const auto log = korbal::log::target("common::clients::amqp_publisher");
  // Never destroyed: publishes on the connections' threads may still end past static destruction.
  static RepeatedLines* const repeats_held = new RepeatedLines;
  RepeatedLines& repeats = *repeats_held;
  std::string_view key = routing_key.value_or(std::string_view{});
  auto published = co_await connection_.publish_message(key, body, properties);
  if (published) {
    // The broker takes messages again: the counts of the lines left out meanwhile.
    for (const auto& line : repeats.take_left_out()) log->error("{}", line);
    co_return published;
  }
  std::string text =
      "[AmqpPublisherClient] Failed to publish message to amqp due to: " + published.error().message();
  // The whole text is the key, so failures with different causes are counted apart: a nack does
  // not hide the first line of a failed connect.
  if (auto suffix = repeats.admit(text)) log->error("{}{}", text, *suffix);
  co_return fail(std::move(text));
}

}  // namespace korbal::common
