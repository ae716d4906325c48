/*
 * Drives an AMQP broker over one blocking connection, on channel 1, so that tests can declare
 * exchanges, bind queues and read back what was published. A failed request goes through ok(),
 * which keeps an error text and then reopens the channel or the whole connection for the next
 * call. TestExchange joins such a connection with a unique exchange name and a queue name derived
 * from it, and deletes them when it is destroyed. broker_ctl does not use the connection: it runs
 * the test-services script.
 */
#include "korbal_test/amqp_test_broker.hpp"

#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <thread>

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include "korbal_test/services.hpp"

namespace korbal::testing {

// take() stores the library's raw property flags, so the project's constant must be the same bit
// for tests to check them with it.
static_assert(delivery_mode_flag == AMQP_BASIC_DELIVERY_MODE_FLAG);

namespace {

amqp_connection_state_t state(void* conn) {
  return static_cast<amqp_connection_state_t>(conn);
}

// Borrows the string's memory without copying, so the string must outlive the library call that
// gets the result. The cast is needed because amqp_bytes_t holds a non-const pointer.
amqp_bytes_t bytes(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

// Copies by length, since the library's bytes are not null-terminated; the copy outlives the
// library's buffers.
std::string text(amqp_bytes_t b) {
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

}  // namespace

TestBroker::TestBroker(const std::string& url) : url_(url) {
  reconnect();
}

TestBroker::~TestBroker() {
  if (!conn_) return;
  amqp_connection_close(state(conn_), AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(state(conn_));
}

// Frees the old connection without a closing handshake, as it may already be broken.
void TestBroker::reconnect() {
  if (conn_) amqp_destroy_connection(state(conn_));
  std::string buffer = url_;
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  // Parsing writes into `buffer` and leaves `info` pointing into it, so `buffer` has to live until
  // the login below.
  amqp_parse_url(buffer.data(), &info);
  auto conn = amqp_new_connection();
  conn_ = conn;
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  timeval timeout{10, 0};
  if (amqp_socket_open_noblock(socket, info.host, info.port, &timeout) != AMQP_STATUS_OK) {
    last_error_ = "the test broker does not answer";
    return;
  }
  amqp_set_rpc_timeout(conn, &timeout);
  amqp_login(conn, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, info.user,
             info.password);
  amqp_channel_open(conn, 1);
}

// Checks the last request; a channel error is answered and a fresh channel opened.
bool TestBroker::ok(const char* what) {
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(state(conn_));
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return true;
  last_error_ = what;
  // The broker closed only the channel. It must get close-ok before channel 1 can be opened again;
  // the connection itself stays up.
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* close = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
    last_error_ += ": " + text(close->reply_text);
    amqp_channel_close_ok_t close_ok{};
    amqp_send_method(state(conn_), 1, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok);
    amqp_channel_open(state(conn_), 1);
  } else {
    reconnect();
  }
  return false;
}

bool TestBroker::declare_exchange(const std::string& name, const std::string& kind, bool durable) {
  amqp_exchange_declare(state(conn_), 1, bytes(name), bytes(kind), 0, durable, 0, 0, amqp_empty_table);
  return ok("exchange.declare");
}

// The passive declare only asks whether the exchange exists and creates nothing. The second
// declare then fails if kind or durability differ; alone, it would create a missing exchange and
// report true.
bool TestBroker::exchange_is(const std::string& name, const std::string& kind, bool durable) {
  amqp_exchange_declare(state(conn_), 1, bytes(name), bytes(kind), /*passive=*/1, 0, 0, 0, amqp_empty_table);
  if (!ok("passive exchange.declare")) return false;
  return declare_exchange(name, kind, durable);
}

void TestBroker::delete_exchange(const std::string& name) {
  amqp_exchange_delete(state(conn_), 1, bytes(name), 0);
  ok("exchange.delete");
}

void TestBroker::bind_queue(const std::string& queue, const std::string& exchange, QueueKind kind) {
  amqp_table_entry_t quorum{amqp_cstring_bytes("x-queue-type"), {}};
  quorum.value.kind = AMQP_FIELD_KIND_UTF8;
  quorum.value.value.bytes = amqp_cstring_bytes("quorum");
  amqp_table_t arguments = kind == QueueKind::Quorum ? amqp_table_t{1, &quorum} : amqp_empty_table;
  amqp_queue_declare(state(conn_), 1, bytes(queue), 0, /*durable=*/1, 0, 0, arguments);
  ok("queue.declare");
  // Binds with an empty routing key: a fanout exchange ignores it, a direct one passes only
  // messages published with an empty key.
  amqp_queue_bind(state(conn_), 1, bytes(queue), bytes(exchange), amqp_empty_bytes, amqp_empty_table);
  ok("queue.bind");
}

void TestBroker::delete_queue(const std::string& queue) {
  amqp_queue_delete(state(conn_), 1, bytes(queue), 0, 0);
  ok("queue.delete");
}

// Polls until `count` messages are there or the time is up, so the result may be shorter than
// `count`. With no_ack the broker forgets a message once it hands it over.
std::vector<ReceivedMessage> TestBroker::take(const std::string& queue, std::size_t count,
                                              std::chrono::milliseconds timeout) {
  std::vector<ReceivedMessage> taken;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (taken.size() < count && std::chrono::steady_clock::now() < deadline) {
    amqp_rpc_reply_t reply = amqp_basic_get(state(conn_), 1, bytes(queue), /*no_ack=*/1);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      ok("basic.get");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // The queue is empty for now.
    if (reply.reply.id != AMQP_BASIC_GET_OK_METHOD) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    auto* get_ok = static_cast<amqp_basic_get_ok_t*>(reply.reply.decoded);
    ReceivedMessage received;
    received.exchange = text(get_ok->exchange);
    received.routing_key = text(get_ok->routing_key);
    amqp_message_t message;
    if (amqp_read_message(state(conn_), 1, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) {
      reconnect();
      continue;
    }
    received.body = text(message.body);
    received.property_flags = message.properties._flags;
    // The mode has a meaning only when its flag is set.
    if (message.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG)
      received.delivery_mode = message.properties.delivery_mode;
    amqp_destroy_message(&message);
    taken.push_back(std::move(received));
    amqp_maybe_release_buffers(state(conn_));
  }
  return taken;
}

// The pid separates processes and the counter separates calls: the third call in process 4711 with
// "orders" gives "orders-4711-2".
std::string unique_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

TestExchange::TestExchange(const std::string& prefix)
    : url_(amqp_url()), name_(unique_name(prefix)), queue_(name_ + "-q"), broker_(url_) {}

TestExchange::~TestExchange() {
  if (bound_) broker_.delete_queue(queue_);
  broker_.delete_exchange(name_);
}

void TestExchange::bind_queue(TestBroker::QueueKind kind) {
  broker_.bind_queue(queue_, name_, kind);
  bound_ = true;
}

std::vector<ReceivedMessage> TestExchange::take(std::size_t count, std::chrono::milliseconds timeout) {
  return broker_.take(queue_, count, timeout);
}

// `args` is not quoted, so the shell splits it into several words. False without a services
// directory, on a non-zero exit or after 60 seconds.
bool broker_ctl(const std::string& args) {
  std::string dir = services_dir();
  if (dir.empty()) return false;
  std::string command = "timeout 60 '" KORBAL_SOURCE_DIR "/scripts/test-services' ctl '" + dir + "' " + args +
                        " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace korbal::testing
