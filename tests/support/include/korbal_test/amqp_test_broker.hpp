#pragma once
// The test's own view of the broker, beside the code under test: a plain synchronous client
// that sets up exchanges and queues, reads what arrived and drives the broker through
// `scripts/test-services ctl`.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korbal::testing {

// The delivery mode's bit among a content header's property flags.
inline constexpr std::uint32_t delivery_mode_flag = 1u << 12;

// A message as a queue holds it.
struct ReceivedMessage {
  std::string body;
  std::string exchange;
  std::string routing_key;
  std::uint32_t property_flags = 0;  // the content header's property flags; 0 when none is set
  std::uint8_t delivery_mode = 0;    // 0 when the property is not set
};

class TestBroker {
 public:
  explicit TestBroker(const std::string& url);
  ~TestBroker();
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  // False when the broker refused (the error text then says why).
  bool declare_exchange(const std::string& name, const std::string& kind, bool durable);
  // Whether the exchange exists with exactly this kind and durability: a passive check plus a
  // redeclaration that the broker would refuse on any difference.
  bool exchange_is(const std::string& name, const std::string& kind, bool durable);
  void delete_exchange(const std::string& name);
  // A durable queue bound to `exchange` with an empty binding key. A quorum queue keeps every
  // message across a broker restart, persistent or not.
  enum class QueueKind { Classic, Quorum };
  void bind_queue(const std::string& queue, const std::string& exchange, QueueKind kind = QueueKind::Classic);
  void delete_queue(const std::string& queue);
  // Takes messages off `queue` until `count` arrived or `timeout` passed.
  std::vector<ReceivedMessage> take(const std::string& queue, std::size_t count,
                                    std::chrono::milliseconds timeout);
  const std::string& last_error() const { return last_error_; }

 private:
  bool ok(const char* what);
  void reconnect();
  std::string url_;
  void* conn_ = nullptr;
  std::string last_error_;
};

// A name no other test uses: `prefix`, the process id and a counter.
std::string unique_name(const std::string& prefix);

// The set-up of a test that publishes to the test broker: an exchange name of its own, a queue
// name beside it and the test's view of the broker. The code under test declares the exchange;
// `bind_queue` then binds the queue to it. Both are deleted when the fixture goes.
class TestExchange {
 public:
  explicit TestExchange(const std::string& prefix);
  ~TestExchange();
  TestExchange(const TestExchange&) = delete;
  TestExchange& operator=(const TestExchange&) = delete;

  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  const std::string& queue() const { return queue_; }
  TestBroker& broker() { return broker_; }

  // A durable queue of `kind` bound to the exchange, which must exist.
  void bind_queue(TestBroker::QueueKind kind = TestBroker::QueueKind::Classic);
  // Messages off the queue, as TestBroker::take takes them.
  std::vector<ReceivedMessage> take(std::size_t count, std::chrono::milliseconds timeout);

 private:
  std::string url_, name_, queue_;
  TestBroker broker_;
  bool bound_ = false;
};

// Runs `rabbitmqctl ARGS` on the test broker (through scripts/test-services ctl); true on
// success. Waits at most a minute.
bool broker_ctl(const std::string& args);

}  // namespace korbal::testing
