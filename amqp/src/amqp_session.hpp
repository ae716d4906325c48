#pragma once
// One broker connection as the client library sees it, used by exactly one thread. It opens
// itself on the first operation after it was dropped, and drops itself whenever its state is
// in doubt (a socket error, a timeout, a connection.close from the broker), so that the next
// operation starts on a fresh connection. A channel error (channel.close from the broker)
// fails the operation and leaves the connection in use.

#include <memory>
#include <string>
#include <string_view>

#include <amqp.h>

#include "korbal_amqp/amqp_properties.hpp"
#include "korbal_base/error.hpp"

namespace korbal::common::amqp_detail {

// The broker URL, parsed once; a URL that does not parse is kept as the error of every connect.
class BrokerAddress {
 public:
  explicit BrokerAddress(std::string url);
  ~BrokerAddress();
  BrokerAddress(const BrokerAddress&) = delete;
  BrokerAddress& operator=(const BrokerAddress&) = delete;

  struct Parsed;
  // The parsed parts, or why the URL cannot be used.
  Result<const Parsed*> parsed() const;
  // scheme://host:port, the only form of the URL that messages show.
  const std::string& shown() const { return shown_; }

 private:
  std::string shown_;
  std::unique_ptr<Parsed> parsed_;
};

class AmqpSession {
 public:
  AmqpSession(const BrokerAddress& address, const AmqpConnectionSettings& settings);
  ~AmqpSession();
  AmqpSession(const AmqpSession&) = delete;
  AmqpSession& operator=(const AmqpSession&) = delete;

  bool connected() const { return conn_ != nullptr; }

  // Reads what the broker sent meanwhile without waiting (heartbeats, a connection.close) and
  // sends a heartbeat when one is due; a dead connection is dropped.
  void service();

  // exchange.declare on a channel of its own, awaiting declare-ok.
  Result<void> declare_exchange(std::string_view exchange, std::string_view kind,
                                const FieldTable& arguments);

  // basic.publish on a channel of its own in confirm mode, awaiting the broker's ack.
  Result<void> publish_confirmed(std::string_view exchange, std::string_view routing_key,
                                 std::string_view body, const BasicProperties& properties);

  // Drops the connection at once, without a closing handshake.
  void drop();

 private:
  Result<void> ensure_connected();
  Result<void> open_channel();
  void close_channel();
  Result<void> wait_for_confirm();
  // The error of a failed synchronous request; settles the channel and connection state.
  Error request_failed(std::string_view what, amqp_rpc_reply_t reply);
  // A channel.close or connection.close sent by the broker: answered, and the state settled.
  Error closed_by_broker(const amqp_method_t& method, std::string_view what);

  const BrokerAddress& address_;
  AmqpConnectionSettings settings_;
  amqp_connection_state_t conn_ = nullptr;  // null while not connected
  bool channel_open_ = false;
};

}  // namespace korbal::common::amqp_detail
