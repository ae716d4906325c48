/*
 * Speaks AMQP over one broker connection for a pool worker. Connection and channels are opened
 * when an operation first needs them. A publish is written at once and waits in unconfirmed_ while
 * later ones follow; reading the broker's frames moves it to settled_, from which the pool
 * collects the outcomes. A failure that leaves the connection in doubt drops it, fails what was in
 * flight, and lets the next operation connect anew. Nothing here locks, so one thread must make
 * all the calls.
 */
#include "amqp_session.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "korbal_base/log.hpp"
#include "korbal_base/url.hpp"

namespace korbal::common::amqp_detail {

namespace {

// Messages go out on the confirm channel, which stays open; the declaration opens and closes
// a channel of its own.
constexpr amqp_channel_t confirm_channel = 1;
constexpr amqp_channel_t declare_channel = 2;

// Whole seconds and the rest are kept apart: 1500 ms becomes 1 s and 500000 us.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Borrows the text without copying it, so the text must outlive the library's use of the result.
// The const_cast is needed because amqp_bytes_t has no const form.
amqp_bytes_t bytes_of(std::string_view text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

// Copies by length, as AMQP bytes carry no terminating zero. The copy stays valid when the
// library's buffers are released.
std::string text_of(amqp_bytes_t bytes) {
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

const std::shared_ptr<spdlog::logger>& amqp_log() {
  static const auto log = korbal::log::target("korbal_amqp");
  return log;
}

std::string library_error(int code) {
  return amqp_error_string2(code);
}

// The table's entries point into `table`, which must outlive the returned value.
struct NativeTable {
  std::vector<amqp_table_entry_t> entries;
  // Points into `entries`, so this object must stay alive and unchanged for as long as the library
  // reads the table.
  amqp_table_t table() { return amqp_table_t{static_cast<int>(entries.size()), entries.data()}; }
};

NativeTable native_table(const FieldTable& table) {
  NativeTable native;
  native.entries.reserve(table.size());
  for (const auto& [key, value] : table) {
    amqp_table_entry_t entry{};
    entry.key = bytes_of(key);
    if (const bool* b = std::get_if<bool>(&value)) {
      entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
      entry.value.value.boolean = *b ? 1 : 0;
    } else if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) {
      entry.value.kind = AMQP_FIELD_KIND_I64;
      entry.value.value.i64 = *i;
    } else {
      entry.value.kind = AMQP_FIELD_KIND_UTF8;
      entry.value.value.bytes = bytes_of(std::get<std::string>(value));
    }
    native.entries.push_back(entry);
  }
  return native;
}

// The content header: a flag for each property that is set, and nothing else.
amqp_basic_properties_t native_properties(const BasicProperties& p, NativeTable& headers) {
  amqp_basic_properties_t n{};
  n._flags = 0;
  // The flag follows presence, not content: a text that is set but empty is still sent, with
  // length 0. The field borrows the caller's string.
  auto text = [&n](const std::optional<std::string>& value, amqp_flags_t flag, amqp_bytes_t& field) {
    if (!value) return;
    n._flags |= flag;
    field = bytes_of(*value);
  };
  text(p.content_type, AMQP_BASIC_CONTENT_TYPE_FLAG, n.content_type);
  text(p.content_encoding, AMQP_BASIC_CONTENT_ENCODING_FLAG, n.content_encoding);
  if (!p.headers.empty()) {
    // The entries live in the caller's object because n.headers only points at them, and they are
    // read after this function has returned.
    headers = native_table(p.headers);
    n._flags |= AMQP_BASIC_HEADERS_FLAG;
    n.headers = headers.table();
  }
  if (p.delivery_mode) {
    n._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
    n.delivery_mode = *p.delivery_mode;
  }
  if (p.priority) {
    n._flags |= AMQP_BASIC_PRIORITY_FLAG;
    n.priority = *p.priority;
  }
  text(p.correlation_id, AMQP_BASIC_CORRELATION_ID_FLAG, n.correlation_id);
  text(p.reply_to, AMQP_BASIC_REPLY_TO_FLAG, n.reply_to);
  text(p.expiration, AMQP_BASIC_EXPIRATION_FLAG, n.expiration);
  text(p.message_id, AMQP_BASIC_MESSAGE_ID_FLAG, n.message_id);
  if (p.timestamp) {
    n._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
    n.timestamp = *p.timestamp;
  }
  text(p.type, AMQP_BASIC_TYPE_FLAG, n.type);
  text(p.user_id, AMQP_BASIC_USER_ID_FLAG, n.user_id);
  text(p.app_id, AMQP_BASIC_APP_ID_FLAG, n.app_id);
  text(p.cluster_id, AMQP_BASIC_CLUSTER_ID_FLAG, n.cluster_id);
  return n;
}

}  // namespace

// The parts in `info` can point into `buffer`, so moving or copying this object could leave them
// dangling. Holding it through a pointer keeps it in one place.
struct BrokerAddress::Parsed {
  std::string buffer;  // amqp_parse_url writes the parts into it
  amqp_connection_info info{};
  bool ok = false;
};

// shown_ is made before the URL is moved away. Messages quote shown_, not the buffer, which holds
// the login as well.
BrokerAddress::BrokerAddress(std::string url) : shown_(korbal::redact_url(url)) {
  parsed_ = std::make_unique<Parsed>();
  parsed_->buffer = std::move(url);
  parsed_->buffer.push_back('\0');
  amqp_default_connection_info(&parsed_->info);
  // A failure is only recorded here; parsed() reports it at each attempt to connect.
  parsed_->ok = amqp_parse_url(parsed_->buffer.data(), &parsed_->info) == AMQP_STATUS_OK;
}

BrokerAddress::~BrokerAddress() = default;

// The pointer belongs to this BrokerAddress and must not be used after it.
Result<const BrokerAddress::Parsed*> BrokerAddress::parsed() const {
  if (!parsed_->ok) return fail("the AMQP URL " + shown_ + " cannot be used");
  return parsed_.get();
}

AmqpSession::AmqpSession(const BrokerAddress& address, const AmqpConnectionSettings& settings)
    : address_(address), settings_(settings) {}

AmqpSession::~AmqpSession() {
  if (!conn_) return;
  // A short, polite close; the broker would notice a dropped socket anyway.
  timeval tv = to_timeval(std::chrono::milliseconds(1000));
  // Replaces the limit set when connecting, so a silent broker holds up the worker's end for about
  // a second instead of the whole rpc_timeout.
  amqp_set_rpc_timeout(conn_, &tv);
  amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  drop("the connection was closed");
}

// Gives -1 without a connection, a descriptor that poll skips.
int AmqpSession::socket() const {
  return conn_ ? amqp_get_sockfd(conn_) : -1;
}

// Tells of data already taken from the kernel, such as acks that came in while a declaration
// waited for its answer. Poll does not report the socket readable for these, so the worker has to
// ask here before it waits.
bool AmqpSession::holds_unread() const {
  return conn_ && (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_));
}

// Takes the session back to its unconnected state and fails everything unconfirmed with `why`.
// With no connection it still clears the flags, so calling it twice does no harm. Decoded methods
// live in memory that is freed here: copy what is needed from them first.
void AmqpSession::drop(std::string_view why) {
  if (conn_) amqp_destroy_connection(conn_);
  conn_ = nullptr;
  confirm_channel_open_ = false;
  declare_channel_open_ = false;
  blocked_ = false;
  // A half-read return belongs to the old connection; kept, it would mix with the frames of the
  // next one.
  returned_ = {};
  fail_unconfirmed(why);
}

// Moves the messages in flight to settled_ as failures, oldest first. Such a failure means that no
// ack was seen, not that the broker never took the message, so a caller that sends it again may
// deliver it twice.
void AmqpSession::fail_unconfirmed(std::string_view why) {
  for (auto& pending : unconfirmed_) settled_.push_back({std::move(pending.message), fail(std::string(why))});
  unconfirmed_.clear();
}

// The swap leaves settled_ empty, so each outcome is handed out once.
std::vector<Settled> AmqpSession::take_settled() {
  std::vector<Settled> taken;
  taken.swap(settled_);
  return taken;
}

// time_point::max() stands for no deadline: service never finds it passed, and the pool cuts the
// wait down to its idle tick.
AmqpSession::Clock::time_point AmqpSession::next_deadline() const {
  // A written message waits for its confirm as long as the broker shows it is there: with
  // heartbeats, missed ones (or a lost connection) end the wait, so a slow confirm is never taken
  // for a lost one and sent again. Only a connection without heartbeats needs the confirm timeout
  // to notice a broker gone silent.
  if (unconfirmed_.empty() || blocked_ || (conn_ && amqp_get_heartbeat(conn_) > 0))
    return Clock::time_point::max();
  // Messages are sent in tag order with one timeout, so the oldest runs out first.
  return unconfirmed_.front().deadline;
}

// Does nothing when a connection exists. Otherwise it goes from library state to socket, TLS
// settings, connect, timeouts and login. A step that fails after conn_ is set drops the half-built
// connection, so a conn_ still set on return is one that has logged in.
Result<void> AmqpSession::ensure_connected() {
  if (conn_) return {};
  auto parsed = address_.parsed();
  if (!parsed) return std::unexpected(parsed.error());
  const amqp_connection_info& info = (*parsed)->info;
  const std::string& where = address_.shown();

  conn_ = amqp_new_connection();
  if (!conn_) return fail("could not set up a connection to " + where);
  amqp_socket_t* socket = info.ssl ? amqp_ssl_socket_new(conn_) : amqp_tcp_socket_new(conn_);
  if (!socket) {
    drop();
    return fail("could not set up a socket for " + where);
  }
  if (info.ssl) {
    // The system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured); the broker's
    // certificate must name the URL's host. OpenSSL checks the name during the handshake, as a
    // DNS name or, for an address, against the certificate's IP entries (the client library's
    // own check knows DNS names only).
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    SSL_CTX_set_default_verify_paths(ctx);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    // set1_ip_asc accepts the host only when it is an IP literal; otherwise the same text is set
    // as a DNS name.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, info.host) != 1)
      X509_VERIFY_PARAM_set1_host(param, info.host, 0);
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 0);
  }
  timeval connect_timeout = to_timeval(settings_.connect_timeout);
  // For amqps this call includes the TLS handshake, so the certificate checks have to be set up
  // before it.
  int rc = amqp_socket_open_noblock(socket, info.host, info.port, &connect_timeout);
  if (rc != AMQP_STATUS_OK) {
    drop();
    return fail("could not connect to " + where + ": " + library_error(rc));
  }
  // Unacknowledged writes to a vanished peer fail the socket instead of waiting for the
  // kernel's retransmission limit.
  int fd = amqp_socket_get_sockfd(socket);
  // The option takes milliseconds, so the count goes in unconverted: 10000 for the default of 10
  // s.
  unsigned user_timeout = static_cast<unsigned>(settings_.connect_timeout.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);

  // The login gets a limit of its own on top of the one for connecting: with the default of 10 s,
  // the two add up to 20 s.
  amqp_set_handshake_timeout(conn_, &connect_timeout);
  // Limits the later calls that wait for an answer, such as opening a channel or declaring an
  // exchange.
  timeval rpc_timeout = to_timeval(settings_.rpc_timeout);
  amqp_set_rpc_timeout(conn_, &rpc_timeout);
  // The capability to be told when the broker blocks and unblocks the connection's publishers;
  // the client library adds it to its own.
  amqp_table_entry_t capability{};
  capability.key = amqp_cstring_bytes("connection.blocked");
  capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capability.value.value.boolean = 1;
  amqp_table_entry_t capabilities{};
  capabilities.key = amqp_cstring_bytes("capabilities");
  capabilities.value.kind = AMQP_FIELD_KIND_TABLE;
  // The two tables point at the locals above, which must live until the login has returned.
  capabilities.value.value.table = amqp_table_t{1, &capability};
  const amqp_table_t client_properties{1, &capabilities};
  // A channel limit of 0 leaves the number of channels to the broker. The heartbeat is only a
  // proposal; next_deadline goes by the value agreed on here.
  amqp_rpc_reply_t login = amqp_login_with_properties(
      conn_, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, static_cast<int>(settings_.heartbeat.count()),
      &client_properties, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  if (login.reply_type != AMQP_RESPONSE_NORMAL) {
    Error error = request_failed("login to " + where, login, 0);
    // request_failed may have dropped the connection already; then this finds nothing left to
    // free. It ensures that no connection without a login is kept.
    drop();
    return std::unexpected(std::move(error));
  }
  return {};
}

// Turns a failed call into an Error and brings the session's state into line with it. A library
// error or a missing reply costs the connection, while a close sent by the broker may cost only
// the channel. Afterwards conn_ may be null, so a caller that goes on must look at it first.
Error AmqpSession::request_failed(std::string_view what, amqp_rpc_reply_t reply, amqp_channel_t channel) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
      std::string text = fmt::format("{} failed: {}", what, library_error(reply.library_error));
      drop(text);
      return Error(std::move(text));
    }
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      return closed_by_broker(reply.reply, channel, what);
    default: {
      std::string text = fmt::format("{} failed: no reply from the broker", what);
      drop(text);
      return Error(std::move(text));
    }
  }
}

// Answers a close from the broker and fails what was lost with it. A channel close spares the
// connection: a declaration refused on channel 2 leaves the messages in flight on channel 1
// waiting for their acks. A connection close, or a method not expected here, drops everything.
Error AmqpSession::closed_by_broker(const amqp_method_t& method, amqp_channel_t channel,
                                    std::string_view what) {
  if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* close = static_cast<amqp_channel_close_t*>(method.decoded);
    std::string text = fmt::format("{} failed: the broker closed the channel: {} {}", what, close->reply_code,
                                   text_of(close->reply_text));
    if (channel == confirm_channel) {
      confirm_channel_open_ = false;
      // The broker dropped whatever it had not confirmed on that channel.
      fail_unconfirmed(text);
    } else {
      // Tells declare_exchange that this channel is gone and must not be closed again.
      declare_channel_open_ = false;
    }
    // The broker has to get close-ok before the channel number can be opened again, which the next
    // operation will do. If it cannot be sent, the connection is given up too.
    amqp_channel_close_ok_t ok{};
    if (amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) drop(text);
    return Error(std::move(text));
  }
  if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* close = static_cast<amqp_connection_close_t*>(method.decoded);
    std::string text = fmt::format("{} failed: the broker closed the connection: {} {}", what,
                                   close->reply_code, text_of(close->reply_text));
    amqp_connection_close_ok_t ok{};
    // The result does not matter, as the connection is dropped next either way.
    amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    drop(text);
    return Error(std::move(text));
  }
  std::string text = fmt::format("{} failed: unexpected method {:#010x} from the broker", what, method.id);
  drop(text);
  return Error(std::move(text));
}

Result<void> AmqpSession::open_channel(amqp_channel_t channel) {
  // A null result only says that the call failed; the cause is in amqp_get_rpc_reply and must be
  // fetched before another call replaces it.
  if (!amqp_channel_open(conn_, channel))
    return std::unexpected(request_failed("channel.open", amqp_get_rpc_reply(conn_), channel));
  return {};
}

void AmqpSession::close_channel(amqp_channel_t channel) {
  amqp_rpc_reply_t reply = amqp_channel_close(conn_, channel, AMQP_REPLY_SUCCESS);
  // A channel whose close is not answered leaves the connection in doubt.
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) (void)request_failed("channel.close", reply, channel);
}

// Makes the connection ready for a publish, opening only what is absent. After a channel close the
// connection is kept and just the channel is set up again.
Result<void> AmqpSession::ensure_confirm_channel() {
  if (auto c = ensure_connected(); !c) return c;
  if (confirm_channel_open_) return {};
  if (auto c = open_channel(confirm_channel); !c) return c;
  if (!amqp_confirm_select(conn_, confirm_channel))
    return std::unexpected(request_failed("confirm.select", amqp_get_rpc_reply(conn_), confirm_channel));
  // Set only after confirm.select has succeeded: on a channel without confirm mode the broker
  // would send no acks, and messages would wait in vain.
  confirm_channel_open_ = true;
  // The broker numbers messages from 1 on each new confirm channel, so the count restarts with it.
  // No older tag can be mixed in, because every path that clears confirm_channel_open_ also
  // empties unconfirmed_.
  last_tag_ = 0;
  return {};
}

// Blocks the thread until the broker answers. Confirms arriving meanwhile for messages in flight
// are queued by the library and handled by the next service call.
Result<void> AmqpSession::declare_exchange(std::string_view exchange, std::string_view kind,
                                           const FieldTable& arguments) {
  if (auto c = ensure_connected(); !c) return c;
  if (auto c = open_channel(declare_channel); !c) return c;
  declare_channel_open_ = true;
  NativeTable args = native_table(arguments);
  Result<void> result;
  if (!amqp_exchange_declare(conn_, declare_channel, bytes_of(exchange), bytes_of(kind), /*passive=*/0,
                             /*durable=*/1,
                             /*auto_delete=*/0, /*internal=*/0, args.table()))
    result = std::unexpected(request_failed("exchange.declare", amqp_get_rpc_reply(conn_), declare_channel));
  // A failed declaration may have cost the channel or the whole connection, so the close is sent
  // only if both are still there. Trouble in closing does not change `result`: the exchange has
  // been declared by then.
  if (conn_ && declare_channel_open_) close_channel(declare_channel);
  declare_channel_open_ = false;
  return result;
}

// Writes the message and returns without waiting for its confirm. `message` is settled here only
// on failure; after a successful write it waits in unconfirmed_ until a confirm or a drop settles
// it.
void AmqpSession::publish(std::string_view exchange, std::string_view routing_key, std::string_view body,
                          const BasicProperties& properties, std::shared_ptr<Operation> message) {
  if (auto c = ensure_confirm_channel(); !c) {
    settled_.push_back({std::move(message), std::unexpected(std::move(c.error()))});
    return;
  }
  NativeTable headers;
  amqp_basic_properties_t native = native_properties(properties, headers);
  // The mandatory flag makes the broker send back a message that no queue takes, before acking it;
  // without it Delivery::Returned could not occur.
  int rc = amqp_basic_publish(conn_, confirm_channel, bytes_of(exchange), bytes_of(routing_key),
                              /*mandatory=*/1, /*immediate=*/0, &native, bytes_of(body));
  if (rc != AMQP_STATUS_OK) {
    std::string text = "basic.publish failed: " + library_error(rc);
    // The message is not in unconfirmed_ yet, so the drop below would not settle it.
    settled_.push_back({std::move(message), fail(text)});
    // Part of the message may have gone out: the connection's state is unknown.
    drop(text);
    return;
  }
  // Tags are counted only for messages that were written, in step with the broker: the third on a
  // channel gets tag 3. Appending keeps the queue sorted by tag, which confirm relies on. The body
  // is kept for mark_returned to compare.
  unconfirmed_.push_back({++last_tag_, std::move(message), body, Clock::now() + settings_.confirm_timeout});
}

// Handles the frames that have arrived and returns without waiting for more. It has to be called
// on an idle connection too, since the library sends and checks heartbeats while it looks for
// frames.
void AmqpSession::service() {
  while (conn_) {
    // Looked at before every frame, so a steady stream of other frames cannot put the timeout off.
    if (next_deadline() <= Clock::now()) {
      // The channel's state is unknown now; so is the connection's.
      drop(fmt::format("no confirmation from the broker within {} ms", settings_.confirm_timeout.count()));
      break;
    }
    // A zero wait: with no complete frame at hand the call returns AMQP_STATUS_TIMEOUT at once,
    // which ends the loop normally.
    timeval now{0, 0};
    amqp_frame_t frame;
    int rc = amqp_simple_wait_frame_noblock(conn_, &frame, &now);
    if (rc == AMQP_STATUS_TIMEOUT) break;
    if (rc != AMQP_STATUS_OK) {
      drop("waiting for the confirmation failed: " + library_error(rc));
      break;
    }
    handle(frame);
  }
  // Frames point into these buffers, so they are released only after the loop has handled them.
  if (conn_) amqp_maybe_release_buffers(conn_);
}

// Channel 0 speaks for the whole connection, and the confirm channel carries acks, nacks and
// returned messages; frames of other channels are ignored. A returned message comes as a
// basic.return, a header with its size and then its body, and returned_ collects these across
// calls.
void AmqpSession::handle(const amqp_frame_t& frame) {
  if (frame.channel == 0) {
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    switch (frame.payload.method.id) {
      case AMQP_CONNECTION_CLOSE_METHOD:
        (void)closed_by_broker(frame.payload.method, 0, "waiting for the confirmation");
        return;
      case AMQP_CONNECTION_BLOCKED_METHOD:
        set_blocked(true);
        return;
      case AMQP_CONNECTION_UNBLOCKED_METHOD:
        set_blocked(false);
        return;
      default:
        return;
    }
  }
  if (frame.channel != confirm_channel) return;
  if (frame.frame_type == AMQP_FRAME_HEADER) {
    if (!returned_.reading) return;
    returned_.size = frame.payload.properties.body_size;
    // An empty body has no body frames, so the header already completes the message.
    if (returned_.size == 0) mark_returned();
    return;
  }
  if (frame.frame_type == AMQP_FRAME_BODY) {
    if (!returned_.reading) return;
    const amqp_bytes_t& part = frame.payload.body_fragment;
    returned_.body.append(static_cast<const char*>(part.bytes), part.len);
    // A long body comes in parts: for a size of 10, a part of 6 leaves it open and a further 4
    // completes it.
    if (returned_.body.size() >= returned_.size) mark_returned();
    return;
  }
  if (frame.frame_type != AMQP_FRAME_METHOD) return;
  const amqp_method_t& method = frame.payload.method;
  switch (method.id) {
    case AMQP_BASIC_ACK_METHOD: {
      auto* ack = static_cast<amqp_basic_ack_t*>(method.decoded);
      confirm(ack->delivery_tag, ack->multiple, true);
      return;
    }
    case AMQP_BASIC_NACK_METHOD: {
      auto* nack = static_cast<amqp_basic_nack_t*>(method.decoded);
      confirm(nack->delivery_tag, nack->multiple, false);
      return;
    }
    case AMQP_BASIC_RETURN_METHOD: {
      // An unroutable mandatory message; its content follows, and then its ack.
      auto* returned = static_cast<amqp_basic_return_t*>(method.decoded);
      amqp_log()->debug("The broker returned an unroutable message: {} {}", returned->reply_code,
                        text_of(returned->reply_text));
      returned_ = {};
      returned_.reading = true;
      return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD:
      (void)closed_by_broker(method, confirm_channel, "waiting for the confirmation");
      return;
    default:
      return;
  }
}

void AmqpSession::set_blocked(bool blocked) {
  // A repeated notice is ignored; otherwise a second unblock would push the deadlines back again.
  if (blocked == blocked_) return;
  blocked_ = blocked;
  if (blocked) {
    amqp_log()->warn(
        "The broker blocked publishing on a connection to {}; its messages wait until it unblocks",
        address_.shown());
    return;
  }
  amqp_log()->info("The broker unblocked publishing on a connection to {}", address_.shown());
  // The time spent blocked does not count against the messages that waited through it.
  const auto deadline = Clock::now() + settings_.confirm_timeout;
  // One common deadline keeps the oldest message the first to run out, as next_deadline assumes,
  // since later messages get later deadlines.
  for (Pending& pending : unconfirmed_) pending.deadline = deadline;
}

void AmqpSession::mark_returned() {
  // The return does not carry the delivery tag: its body tells which unconfirmed message it was.
  auto it = std::find_if(unconfirmed_.begin(), unconfirmed_.end(),
                         [this](const Pending& p) { return !p.returned && p.body == returned_.body; });
  // Only marks the message; the ack that follows settles it as Returned. Marked ones are passed
  // over in the search, so with bodies A, B, A in flight, two returns of A mark the first and then
  // the third. Without a match nothing changes.
  if (it != unconfirmed_.end()) it->returned = true;
  returned_ = {};
}

// Settles one message, or all up to `tag`, as acked or refused. It relies on unconfirmed_ being in
// tag order; gaps are normal, because single confirms can come out of order.
void AmqpSession::confirm(std::uint64_t tag, bool multiple, bool acked) {
  auto outcome = [acked](const Pending& p) -> Result<Delivery> {
    if (!acked) return fail("the broker refused the message (basic.nack)");
    return p.returned ? Delivery::Returned : Delivery::Routed;
  };
  // With 3, 4, 5 and 6 in flight, a multiple ack of 5 settles the first three and leaves 6.
  if (multiple) {
    // Every message up to the tag; a tag of 0 stands for all of them.
    while (!unconfirmed_.empty() && (tag == 0 || unconfirmed_.front().tag <= tag)) {
      Pending& p = unconfirmed_.front();
      settled_.push_back({std::move(p.message), outcome(p)});
      unconfirmed_.pop_front();
    }
    return;
  }
  auto it = std::lower_bound(unconfirmed_.begin(), unconfirmed_.end(), tag,
                             [](const Pending& p, std::uint64_t t) { return p.tag < t; });
  // The search stops at the first tag not below the one sought: with 3 and 5 left, 4 leads to 5,
  // which must not be settled for it. A tag no longer in flight is ignored.
  if (it == unconfirmed_.end() || it->tag != tag) return;
  settled_.push_back({std::move(it->message), outcome(*it)});
  unconfirmed_.erase(it);
}

}  // namespace korbal::common::amqp_detail
