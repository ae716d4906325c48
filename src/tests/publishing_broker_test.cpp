// Per-slot publishing through the real publisher to the test broker: the window of publishes in
// progress, and envelopes the broker refuses (basic.nack) tried again until they arrive.

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <set>
#include <string>

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korbal_base/runtime.hpp"
#include "korbal_test/amqp_test_broker.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/log_capture.hpp"
#include "korbal_test/services.hpp"
#include "pipeline/publishing.hpp"

namespace {

using namespace std::chrono_literals;
using korbal::Result;
using korbal::common::AmqpPublisher;
using korbal::common::Delivery;
using korbal::common::GenericOtelEventPayload;
namespace asio = boost::asio;

// A durable queue bound to `exchange` that holds at most `max_length` messages and refuses
// (nacks) any publish past that, declared with its arguments through the client library.
void bind_bounded_queue(const std::string& url, const std::string& queue, const std::string& exchange,
                        std::int64_t max_length) {
  // The client library parses the URL in place and leaves `info` pointing into the text, so the
  // copy must be writable and live until the login below has used host, vhost, user and password.
  std::string buffer = url;
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  ASSERT_EQ(amqp_parse_url(buffer.data(), &info), AMQP_STATUS_OK);
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  // Ten seconds bound the connect and, set again as the RPC timeout, each wait for a broker reply,
  // so an unresponsive broker fails the test instead of hanging it.
  timeval timeout{10, 0};
  ASSERT_EQ(amqp_socket_open_noblock(socket, info.host, info.port, &timeout), AMQP_STATUS_OK);
  amqp_set_rpc_timeout(conn, &timeout);
  ASSERT_EQ(amqp_login(conn, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, info.user,
                       info.password)
                .reply_type,
            AMQP_RESPONSE_NORMAL);
  amqp_channel_open(conn, 1);
  amqp_table_entry_t entries[2] = {};
  entries[0].key = amqp_cstring_bytes("x-max-length");
  entries[0].value.kind = AMQP_FIELD_KIND_I64;
  entries[0].value.value.i64 = max_length;
  // Without reject-publish, a full queue drops its oldest message and still confirms the new one:
  // no nack would reach the publisher and envelopes would be lost.
  entries[1].key = amqp_cstring_bytes("x-overflow");
  entries[1].value.kind = AMQP_FIELD_KIND_UTF8;
  entries[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
  const amqp_table_t arguments{2, entries};
  // Neither exclusive nor auto-delete: the queue outlives this connection and other connections
  // can read it, so whoever asked for it has to delete it.
  amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue.c_str()), 0, /*durable=*/1, 0, 0, arguments);
  // A refused declare shows up only in the RPC reply. EXPECT, not ASSERT, lets the function carry
  // on and close its connection.
  EXPECT_EQ(amqp_get_rpc_reply(conn).reply_type, AMQP_RESPONSE_NORMAL);
  amqp_queue_bind(conn, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                  amqp_cstring_bytes(""), amqp_empty_table);
  EXPECT_EQ(amqp_get_rpc_reply(conn).reply_type, AMQP_RESPONSE_NORMAL);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

TEST(PublishEnvelopesBroker, ThreeHundredEnvelopesArriveOnceWithAtMost256InProgress) {
  korbal::testing::TestExchange exchange("slot");
  auto created =
      korbal::testing::run_async(AmqpPublisher::create(exchange.url(), exchange.name(), "fanout", {}), 30s);
  ASSERT_TRUE(created);
  AmqpPublisher publisher = *created;
  // The queue has to be bound before the first publish, since an exchange stores nothing for
  // queues bound later.
  exchange.bind_queue();

  std::vector<GenericOtelEventPayload> list;
  // A multiset keeps count of equal bodies, so an envelope that arrived twice would make the
  // comparison fail; a set would hide it.
  std::multiset<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    GenericOtelEventPayload p;
    p.span_id = "span-" + std::to_string(i);
    p.name = "Bridge::Deposit(1)";
    // The expected body is taken before the move on the next line empties the payload.
    expected.insert(korbal::common::to_json(p));
    list.push_back(std::move(p));
  }
  std::mutex mutex;
  int in_flight = 0, most = 0;
  // Wraps the real publisher to count the attempts between entry and completion. It captures
  // locals by reference, which holds because `run_async` hands back the outcome before they go out
  // of scope.
  korbal::indexer::PublishAttempt attempt =
      [&](const std::string& body) -> asio::awaitable<Result<Delivery>> {
    {
      // The inner scope releases the lock before the co_await: held across the suspension, it
      // would block the other attempts and might be unlocked on a different thread.
      std::lock_guard lock(mutex);
      most = std::max(most, ++in_flight);
    }
    auto published = co_await publisher.publish_message(body);
    std::lock_guard lock(mutex);
    --in_flight;
    co_return published;
  };
  korbal::log::target("korbal_program_indexer::transaction_parser")->set_level(spdlog::level::debug);
  korbal::testing::LogCapture log("korbal_program_indexer::transaction_parser");
  auto outcome =
      korbal::testing::run_async(korbal::indexer::publish_envelopes_with(std::move(list), attempt, 77), 60s);

  EXPECT_EQ(outcome.published, 300u);
  // With 300 envelopes the window of 256 can really be exceeded, so the upper bound means
  // something; the lower one rules out publishing one at a time.
  EXPECT_LE(most, 256);
  EXPECT_GT(most, 1);
  EXPECT_EQ(log.lines().size(), 300u);
  auto received = exchange.take(300, 30s);
  std::multiset<std::string> bodies;
  for (const auto& m : received) bodies.insert(m.body);
  EXPECT_EQ(bodies, expected);
  // The take above stops at 300 messages, so a duplicate could still be waiting in the queue; this
  // short wait would find it.
  EXPECT_TRUE(exchange.take(1, 300ms).empty());
}

TEST(PublishEnvelopesBroker, RefusedEnvelopesAreTriedAgainAndArriveOnce) {
  korbal::testing::TestExchange exchange("nacked");
  auto created =
      korbal::testing::run_async(AmqpPublisher::create(exchange.url(), exchange.name(), "fanout", {}), 30s);
  ASSERT_TRUE(created);
  korbal::testing::TestBroker& broker = exchange.broker();
  const std::string& queue = exchange.queue();
  // An ASSERT inside the helper returns only from the helper; this wrapper stops the test as well.
  ASSERT_NO_FATAL_FAILURE(bind_bounded_queue(exchange.url(), queue, exchange.name(), 5));

  std::vector<GenericOtelEventPayload> list;
  std::multiset<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    GenericOtelEventPayload p;
    p.span_id = "nacked-" + std::to_string(i);
    expected.insert(korbal::common::to_json(p));
    list.push_back(std::move(p));
  }
  // Two ERROR lines per refused attempt, each under its own target: the publisher's, then the
  // slot's with the publisher's text.
  korbal::testing::LogCapture slot_log("korbal_program_indexer::transaction_parser");
  korbal::testing::LogCapture publisher_log("common::clients::amqp_publisher");
  // Started as a future, not awaited: the queue takes 5 of the 20 envelopes, and the others can be
  // confirmed only while this thread drains it.
  auto outcome =
      asio::co_spawn(korbal::testing::test_runtime().executor(),
                     korbal::indexer::publish_envelopes_concurrently(
                         std::move(list), *created, 5, korbal::indexer::PublishRetry{50ms, 200ms, 60s}),
                     asio::use_future);
  // The queue is full after five: the broker refuses the rest until the queue is read.
  ASSERT_TRUE(slot_log.wait_until(
      [](const auto& lines) {
        // One nack in the slot's log is enough to prove a refusal before draining starts; reading
        // earlier could free room in time for nothing to be refused.
        for (const auto& line : lines)
          if (line.find("basic.nack") != std::string::npos) return true;
        return false;
      },
      30s));
  std::multiset<std::string> bodies;
  // Each round asks only for what is still missing, for example 20, then 15 once five have come,
  // and every message read makes room for a retry. The round limit ends the loop if envelopes stop
  // arriving.
  for (int round = 0; round < 100 && bodies.size() < expected.size(); ++round)
    for (const auto& m : broker.take(queue, expected.size() - bodies.size(), 1s)) bodies.insert(m.body);
  // A bounded wait first, because `get` alone would block forever on a publish that never
  // finishes.
  ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
  auto result = outcome.get();
  EXPECT_EQ(result.published, 20u);
  EXPECT_TRUE(result.all_confirmed()) << result.last_error.value_or("");
  EXPECT_EQ(bodies, expected) << "every envelope once: a refused message is not enqueued";
  const std::string publisher_text = "[AmqpPublisherClient] Failed to publish message to amqp due to: ";
  // Keeps the log's order, so `front()` below is the earliest matching line.
  auto starting = [](const std::vector<std::string>& lines, const std::string& start) {
    std::vector<std::string> out;
    for (const auto& line : lines)
      if (line.starts_with(start)) out.push_back(line);
    return out;
  };
  const auto publisher_lines = starting(publisher_log.lines(), "ERROR " + publisher_text);
  const auto slot_lines =
      starting(slot_log.lines(), "ERROR Failed to publish OTEL envelope for slot 5: " + publisher_text);
  // Both lists must be non-empty before `front()` is called on them.
  ASSERT_FALSE(publisher_lines.empty());
  ASSERT_FALSE(slot_lines.empty());
  // The same failure in both, the publisher's line saying it first.
  EXPECT_NE(publisher_lines.front().find("basic.nack"), std::string::npos) << publisher_lines.front();
  // Cutting each line at the publisher's text removes the differing prefixes, leaving the same
  // message and reason to compare.
  EXPECT_EQ(slot_lines.front().substr(slot_lines.front().find(publisher_text)),
            publisher_lines.front().substr(publisher_lines.front().find(publisher_text)));
  // Each writer collapses its own repeats: a handful of lines for all the refused attempts.
  EXPECT_LT(publisher_lines.size(), result.failed_attempts);
  EXPECT_LT(slot_lines.size(), result.failed_attempts);
  // Goes over the unfiltered capture, so a line of any other level or wording under the
  // publisher's target fails here.
  for (const auto& line : publisher_log.lines())
    EXPECT_TRUE(line.starts_with("ERROR " + publisher_text)) << line;
  EXPECT_TRUE(broker.take(queue, 1, 300ms).empty());
  // Declared by the helper above as a lasting queue, so it is removed explicitly.
  broker.delete_queue(queue);
}

}  // namespace
