#pragma once
// One broker connection as the client library sees it, used by exactly one thread. It opens
// itself on the first operation after it was dropped, and drops itself whenever its state is
// in doubt (a socket error, a timeout, a connection.close from the broker), so that the next
// operation starts on a fresh connection.
//
// Messages are published on one channel in confirm mode that stays open as long as the
// connection does; many may be unconfirmed at once, each waiting for the ack or nack of its
// delivery tag. A channel.close from the broker fails the messages still unconfirmed on it, and
// the next publish opens a fresh channel. The exchange declaration uses a channel of its own.
//
// A broker under memory or disk pressure blocks its publishers (connection.blocked, asked for
// at login) until it sends connection.unblocked. Meanwhile nothing new is written. A message
// already written waits for its confirm for as long as the connection's heartbeats say the
// broker is there (the confirm timeout applies only to a connection without heartbeats, and
// starts afresh once a connection is unblocked). Flow control or a slow confirm alone therefore
// never fails a message, while a lost connection or missed heartbeats still drop it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <amqp.h>

#include "korbal_amqp/amqp_connection.hpp"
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

// An operation of the session's owner (a message waiting for its confirm, a declaration).
class Operation {
 public:
  virtual ~Operation() = default;
};

// The outcome of an operation, for the session's owner to hand out.
struct Settled {
  std::shared_ptr<Operation> operation;
  Result<Delivery> outcome;
};

class AmqpSession {
 public:
  using Clock = std::chrono::steady_clock;

  AmqpSession(const BrokerAddress& address, const AmqpConnectionSettings& settings);
  ~AmqpSession();
  AmqpSession(const AmqpSession&) = delete;
  AmqpSession& operator=(const AmqpSession&) = delete;

  bool connected() const { return conn_ != nullptr; }
  // The broker has blocked this connection's publishers and not yet unblocked them.
  bool blocked() const { return blocked_; }
  // The socket to wait on for the broker's frames; -1 while not connected.
  int socket() const;

  // Opens the connection if it is not open.
  Result<void> ensure_connected();

  // exchange.declare on a channel of its own, awaiting declare-ok.
  Result<void> declare_exchange(std::string_view exchange, std::string_view kind,
                                const FieldTable& arguments);

  // basic.publish on the confirm channel. The message's outcome is settled when the broker
  // confirms it, or at once when it cannot be sent. `routing_key` and `properties` are used only
  // during the call; `body` must stay valid until the outcome is settled.
  void publish(std::string_view exchange, std::string_view routing_key, std::string_view body,
               const BasicProperties& properties, std::shared_ptr<Operation> message);

  // Reads what the broker sent meanwhile without waiting (confirms, returns, heartbeats, closes)
  // and sends a heartbeat when one is due; drops the connection when heartbeats were missed or, on
  // a connection without them, a confirm is overdue.
  void service();
  // Whether frames or bytes of the broker's are read already and wait here, where a wait on the
  // socket does not see them.
  bool holds_unread() const;

  // Records the outcome of an operation that ended on this connection.
  void settle(std::shared_ptr<Operation> operation, Result<Delivery> outcome) {
    settled_.push_back({std::move(operation), std::move(outcome)});
  }
  // The outcomes settled since the last call, for the caller to hand out.
  std::vector<Settled> take_settled();

  std::size_t unconfirmed() const { return unconfirmed_.size(); }
  // When the oldest unconfirmed message runs out of time; the far future when none waits or the
  // connection is blocked.
  Clock::time_point next_deadline() const;

  // Drops the connection at once, without a closing handshake; every unconfirmed message fails.
  void drop(std::string_view why = "the connection to the broker was dropped");

 private:
  struct Pending {
    std::uint64_t tag;
    std::shared_ptr<Operation> message;
    std::string_view body;
    Clock::time_point deadline;
    bool returned = false;
  };
  // A message the broker sends back (basic.return, then its content header and body).
  struct Returned {
    bool reading = false;
    std::uint64_t size = 0;
    std::string body;
  };

  Result<void> open_channel(amqp_channel_t channel);
  void close_channel(amqp_channel_t channel);
  Result<void> ensure_confirm_channel();
  // Handles one frame the broker sent on its own.
  void handle(const amqp_frame_t& frame);
  void confirm(std::uint64_t tag, bool multiple, bool acked);
  void mark_returned();
  // connection.blocked or connection.unblocked from the broker.
  void set_blocked(bool blocked);
  // Every unconfirmed message fails with `why`.
  void fail_unconfirmed(std::string_view why);
  // The error of a failed synchronous request; settles the channel and connection state.
  Error request_failed(std::string_view what, amqp_rpc_reply_t reply, amqp_channel_t channel);
  // A channel.close or connection.close sent by the broker: answered, and the state settled.
  Error closed_by_broker(const amqp_method_t& method, amqp_channel_t channel, std::string_view what);

  const BrokerAddress& address_;
  AmqpConnectionSettings settings_;
  amqp_connection_state_t conn_ = nullptr;  // null while not connected
  bool confirm_channel_open_ = false;
  bool declare_channel_open_ = false;
  bool blocked_ = false;
  std::uint64_t last_tag_ = 0;  // of the last message published on the confirm channel
  std::deque<Pending> unconfirmed_;
  Returned returned_;
  std::vector<Settled> settled_;
};

}  // namespace korbal::common::amqp_detail
