// The AMQP connection and publisher against the test broker: the declaration, the published
// message, confirms (many in flight on one connection), the pool's size and TLS.

#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korbal_amqp/amqp_publisher.hpp"
#include "korbal_base/runtime.hpp"
#include "korbal_test/amqp_test_broker.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/log_capture.hpp"
#include "korbal_test/services.hpp"

namespace {

using namespace std::chrono_literals;
using korbal::Result;
using korbal::common::AmqpConnectionSettings;
using korbal::common::AmqpPublisher;
using korbal::common::Delivery;
using korbal::testing::run_async;
using korbal::testing::TestBroker;
using korbal::testing::TestExchange;
using korbal::testing::unique_name;
namespace asio = boost::asio;

auto create_publisher(const std::string& url, const std::string& exchange,
                      AmqpConnectionSettings settings = {}) {
  // Creation includes the declaration, so a refused exchange already shows in this result. The
  // kind is fixed to fanout, with no arguments.
  return run_async(AmqpPublisher::create(url, exchange, "fanout", {}, settings), 30s);
}

Result<Delivery> publish(const AmqpPublisher& publisher, const std::string& body,
                         korbal::common::BasicProperties properties = {}) {
  return run_async(publisher.publish_message(body, std::move(properties)), 30s);
}

TEST(AmqpPublisherBroker, DeclaresADurableFanoutExchangeAndAcceptsItAgain) {
  TestExchange exchange("declare");
  ASSERT_TRUE(create_publisher(exchange.url(), exchange.name()));
  EXPECT_TRUE(exchange.broker().exchange_is(exchange.name(), "fanout", true))
      << exchange.broker().last_error();
  // AMQP accepts a repeated declaration when its kind, flags and arguments equal those of the
  // existing exchange.
  EXPECT_TRUE(create_publisher(exchange.url(), exchange.name()))
      << "an equal exchange is declared again without complaint";
}

TEST(AmqpPublisherBroker, AnExchangeOfAnotherShapeFailsTheDeclaration) {
  auto url = korbal::testing::amqp_url();
  struct Case {
    const char* kind;
    // Each case differs from the publisher's durable fanout in one respect only: the first in the
    // kind, the second in durability. A declaration that left either of them out would pass one
    // case and fail the other.
    bool durable;
  } cases[] = {{"direct", true}, {"fanout", false}};
  TestBroker broker(url);
  for (const auto& c : cases) {
    auto exchange = unique_name("shape");
    ASSERT_TRUE(broker.declare_exchange(exchange, c.kind, c.durable)) << broker.last_error();
    auto created = create_publisher(url, exchange);
    ASSERT_FALSE(created) << c.kind;
    EXPECT_EQ(created.error().message, "[AmqpPublisherClient] Failed to declare exchange");
    // The top message is the same for every failed declaration; the broker's own reason has to be
    // looked for in the cause.
    std::string cause = created.error().cause.debug();
    EXPECT_NE(cause.find("PRECONDITION_FAILED"), std::string::npos) << cause;
    // The cause must not carry the password of the broker URL; messages show only scheme, host and
    // port.
    EXPECT_EQ(cause.find(":guest@"), std::string::npos) << cause;
    // This exchange was declared directly on the broker, without a TestExchange, so the test
    // deletes it itself.
    broker.delete_exchange(exchange);
  }
}

// The body, the exchange, an empty routing key and exactly the properties given: none, or the
// delivery mode alone as the envelopes have it.
TEST(AmqpPublisherBroker, TheMessageArrivesExactlyAsGiven) {
  TestExchange exchange("message");
  auto publisher = create_publisher(exchange.url(), exchange.name());
  ASSERT_TRUE(publisher);
  // Bound once the publisher has declared the exchange and before the first publish. With no queue
  // bound, the outcome would be Returned instead of Routed and nothing could be taken.
  exchange.bind_queue();

  korbal::common::BasicProperties persistent;
  persistent.delivery_mode = 2;
  const struct {
    const char* name;
    korbal::common::BasicProperties properties;
    std::uint32_t flags;
    std::uint8_t delivery_mode;
  } cases[] = {{"no property", {}, 0, 0}, {"persistent", persistent, korbal::testing::delivery_mode_flag, 2}};
  const std::string body = R"({"span_id":"a\u00e9","n":[0,255]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto published = publish(*publisher, body, c.properties);
    ASSERT_TRUE(published);
    EXPECT_EQ(*published, Delivery::Routed);
    auto received = exchange.take(1, 10s);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body, body);
    EXPECT_EQ(received[0].exchange, exchange.name());
    EXPECT_EQ(received[0].routing_key, "");
    // The flags are compared whole, not bit by bit, so a property added on the way, such as a
    // content type, fails the test as well.
    EXPECT_EQ(received[0].property_flags, c.flags);
    EXPECT_EQ(received[0].delivery_mode, c.delivery_mode);
  }
}

// No queue is bound here, so the fanout exchange has nowhere to route the message. The broker
// sends it back and then acks it, which makes the outcome a success holding Delivery::Returned,
// not an error.
TEST(AmqpPublisherBroker, AnUnroutableMessageIsReturnedAndStillConfirmed) {
  TestExchange exchange("unroutable");
  auto publisher = create_publisher(exchange.url(), exchange.name());
  ASSERT_TRUE(publisher);
  // The return is logged at debug level, so the level is lowered before the publish; otherwise the
  // line would be filtered out.
  korbal::log::target("korbal_amqp")->set_level(spdlog::level::debug);
  korbal::testing::LogCapture log("korbal_amqp");
  auto published = publish(*publisher, "{}");
  ASSERT_TRUE(published);
  EXPECT_EQ(*published, Delivery::Returned);
  // The broker returns a message only when it was published as mandatory.
  EXPECT_TRUE(log.contains("DEBUG", "The broker returned an unroutable message: 312 NO_ROUTE"));
}

TEST(AmqpPublisherBroker, APublishToADeletedExchangeIsAFailedAttempt) {
  TestExchange exchange("deleted");
  auto publisher = create_publisher(exchange.url(), exchange.name());
  ASSERT_TRUE(publisher);
  // Deleted over the test's own broker connection. The publisher learns of it only when the broker
  // answers its next publish with a channel.close.
  exchange.broker().delete_exchange(exchange.name());
  korbal::testing::LogCapture log("common::clients::amqp_publisher");
  // Each attempt closes the channel; the next opens a fresh one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto published = publish(*publisher, "{}");
    ASSERT_FALSE(published) << "the exchange is not declared again";
    EXPECT_TRUE(published.error().message().starts_with(
        "[AmqpPublisherClient] Failed to publish message to amqp due to: "));
    EXPECT_NE(published.error().message().find("NOT_FOUND"), std::string::npos)
        << published.error().message();
    // The broker's reason is already part of the message, so the error has no further cause
    // beneath it.
    EXPECT_EQ(published.error().chain().size(), 1u);
  }
  // The second failure repeats the first within seconds: it is only counted.
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.contains("ERROR", "[AmqpPublisherClient] Failed to publish message to amqp due to: "));
  // The connection is still of use.
  ASSERT_TRUE(exchange.broker().declare_exchange(exchange.name(), "fanout", true));
  // No queue is bound, so only success is checked, not the kind of delivery.
  EXPECT_TRUE(publish(*publisher, "{}"));
  // The publishes ran one after another, so one connection is enough; a closed channel must not
  // make the pool grow.
  EXPECT_EQ(publisher->connection().pool_connections(), 1u);
}

// Many messages are in flight on one connection's channel at once; past a connection's window
// the rest wait for room. Every message is confirmed and arrives once.
TEST(AmqpPublisherBroker, ConcurrentPublishesShareAtMostMaxSizeConnectionsAndArriveOnce) {
  struct Case {
    std::size_t max_size;
    // The first case spreads 40 messages over up to three connections, the second sends 600
    // through a single one, where waiting for room matters most.
    int messages;
  } cases[] = {{3, 40}, {1, 600}};
  for (const auto& c : cases) {
    TestExchange exchange("pool");
    AmqpConnectionSettings settings;
    settings.max_size = c.max_size;
    auto publisher = create_publisher(exchange.url(), exchange.name(), settings);
    ASSERT_TRUE(publisher);
    exchange.bind_queue();

    std::vector<std::string> bodies;
    // The number makes each body unique, for example {"n":7}, so a lost or doubled message can be
    // told from the others.
    for (int i = 0; i < c.messages; ++i) bodies.push_back("{\"n\":" + std::to_string(i) + "}");
    std::vector<std::future<Result<Delivery>>> results;
    // All publishes are started before the first is awaited. The bodies are complete by then and
    // outlive the futures: a session keeps only a view of a body until its outcome is settled, and
    // a vector still growing could move the strings.
    for (const auto& body : bodies)
      results.push_back(asio::co_spawn(korbal::testing::test_runtime().executor(),
                                       publisher->publish_message(body), asio::use_future));
    for (auto& r : results) {
      // The wait is bounded, so a confirm that never comes fails the test where get() alone would
      // hang.
      ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
      auto published = r.get();
      ASSERT_TRUE(published) << published.error().message();
      EXPECT_EQ(*published, Delivery::Routed);
    }
    EXPECT_LE(publisher->connection().pool_connections(), c.max_size);
    // Arrival order is not promised across connections, so the bodies are compared without it. A
    // multiset, unlike a set, still shows a body that arrived twice.
    std::multiset<std::string> received;
    for (const auto& m : exchange.take(bodies.size(), 30s)) received.insert(m.body);
    EXPECT_EQ(received, std::multiset<std::string>(bodies.begin(), bodies.end())) << c.max_size;
    // The take above asks for no more than the expected number, so a surplus copy would still be
    // in the queue; this looks for one.
    EXPECT_TRUE(exchange.take(1, 300ms).empty());
  }
}

TEST(AmqpPublisherBroker, PublishesOverTlsTrustingTheSystemCaPaths) {
  auto url = korbal::testing::amqps_url();
  auto ca = korbal::testing::test_ca_file();
  ASSERT_FALSE(url.empty() || ca.empty());
  TestExchange exchange("tls");
  AmqpConnectionSettings settings;
  settings.max_size = 1;

  // Without the test CA among the trusted roots the broker's certificate is refused.
  ::setenv("SSL_CERT_FILE", "/nonexistent/ca.crt", 1);
  auto untrusted = create_publisher(url, exchange.name(), settings);
  // Creation connects in order to declare, so the refused certificate surfaces here, before any
  // publish.
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message, "[AmqpPublisherClient] Failed to declare exchange");

  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  // The certificate names both; the URL's host is checked as a name or as an address.
  std::string by_address = url;
  // The 11 characters replaced are "@localhost:", with the @ and the colon included so that only
  // the host part matches. A URL without them makes replace throw, since find then returns npos.
  by_address.replace(by_address.find("@localhost:"), 11, "@127.0.0.1:");
  for (const auto& tls_url : {url, by_address}) {
    // Every round creates its own publisher, so each form of the host goes through a TLS handshake
    // of its own, with the test CA now among the trusted roots.
    auto publisher = create_publisher(tls_url, exchange.name(), settings);
    ASSERT_TRUE(publisher) << tls_url << ": " << publisher.error().cause.debug();
    exchange.bind_queue();
    ASSERT_TRUE(publish(*publisher, "{\"tls\":true}"));
    auto received = exchange.take(1, 10s);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body, "{\"tls\":true}");
  }
}

}  // namespace
