#pragma once
// The values a caller hands to the AMQP layer: an argument table and a message's content
// properties. They mirror AMQP 0-9-1 and hold nothing of the client library.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korbal::common {

// An AMQP field table with the value kinds this service needs: booleans, integers and texts.
using FieldValue = std::variant<bool, std::int64_t, std::string>;
using FieldTable = std::vector<std::pair<std::string, FieldValue>>;

// The content properties of basic.publish; an unset member is left out of the content header.
struct BasicProperties {
  std::optional<std::string> content_type;
  std::optional<std::string> content_encoding;
  FieldTable headers;  // left out when empty
  std::optional<std::uint8_t> delivery_mode;
  std::optional<std::uint8_t> priority;
  std::optional<std::string> correlation_id;
  std::optional<std::string> reply_to;
  std::optional<std::string> expiration;
  std::optional<std::string> message_id;
  std::optional<std::uint64_t> timestamp;
  std::optional<std::string> type;
  std::optional<std::string> user_id;
  std::optional<std::string> app_id;
  std::optional<std::string> cluster_id;
};

// How the broker connections are pooled and how long each broker step may take. Nothing waits
// without a limit: a step that runs out of time fails and its connection is dropped.
struct AmqpConnectionSettings {
  std::size_t max_size = 0;           // 0: twice the CPUs available to the process
  std::size_t max_unconfirmed = 256;  // messages in flight on one connection's confirm channel
  std::chrono::milliseconds connect_timeout{10'000};  // TCP connect, TLS and the AMQP handshake
  std::chrono::milliseconds rpc_timeout{10'000};      // channel open/close, confirm.select, declare
  std::chrono::milliseconds confirm_timeout{10'000};  // basic.publish to ack, without heartbeats
  std::chrono::seconds heartbeat{30};                 // proposed to the broker
};

}  // namespace korbal::common
