// The AMQP connection pool without a broker: what building it does, unreachable and stalling
// brokers, cancelled waiters and the pool's shutdown.

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "korbal_amqp/amqp_connection.hpp"
#include "korbal_amqp/amqp_publisher.hpp"
#include "korbal_base/runtime.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/ports.hpp"

namespace {

using namespace std::chrono_literals;
using korbal::Result;
using korbal::common::AmqpConnection;
using korbal::common::AmqpConnectionSettings;
using korbal::common::AmqpPublisher;
using korbal::common::Delivery;
namespace asio = boost::asio;

constexpr const char* password = "s3cret-pw";

// A broker that hangs after the TCP handshake.
struct StallingListener {
  korbal::testing::SilentListener listener{64};
  std::string url() const {
    return "amqp://user:" + std::string(password) + "@" + listener.address() + "/%2f";
  }
  bool contacted() const { return listener.contacted(); }
  void close() { listener.close(); }
};

// A URL on a loopback port where nothing listens.
std::string refused_url() {
  StallingListener listener;
  std::string url = listener.url();
  listener.close();
  return url;
}

AmqpConnectionSettings quick(std::size_t max_size) {
  AmqpConnectionSettings settings;
  settings.max_size = max_size;
  settings.connect_timeout = 300ms;
  settings.rpc_timeout = 300ms;
  settings.confirm_timeout = 300ms;
  return settings;
}

// Starts one publish through `connection` on `executor`; its result arrives in the future.
std::future<Result<Delivery>> start_publish(const AmqpConnection& connection, const auto& executor,
                                            asio::cancellation_slot slot = {}) {
  auto task = [](const AmqpConnection& c) -> asio::awaitable<Result<Delivery>> {
    co_return co_await c.publish_message("", "body", {});
  };
  auto promise = std::make_shared<std::promise<Result<Delivery>>>();
  auto future = promise->get_future();
  asio::co_spawn(executor, task(connection),
                 asio::bind_cancellation_slot(slot, [promise](std::exception_ptr, Result<Delivery> r) {
                   promise->set_value(std::move(r));
                 }));
  return future;
}

// Returns once everything posted to `strand` before it has run.
void drain(const auto& strand) {
  std::promise<void> done;
  asio::post(strand, [&done] { done.set_value(); });
  done.get_future().wait();
}

// Waits until the stalling broker has been contacted: an operation holds the connection.
void wait_for_contact(const StallingListener& broker) {
  for (int i = 0; i < 1000 && !broker.contacted(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(broker.contacted());
}

TEST(AmqpConnection, BuildingThePoolContactsNobody) {
  StallingListener broker;
  auto connection = AmqpConnection::create("events", std::nullopt, broker.url());
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->exchange_name(), "events");
  EXPECT_EQ(connection->second_name(), "");
  EXPECT_EQ(connection->pool_connections(), 0u);
  EXPECT_FALSE(broker.contacted());

  auto unnamed = AmqpConnection::create(std::nullopt, std::nullopt, "not a url at all");
  ASSERT_TRUE(unnamed) << "the URL is looked at only when a connection is opened";
  EXPECT_EQ(unnamed->exchange_name(), "");
}

TEST(AmqpConnection, FailedOperationsNameTheBrokerWithoutItsPassword) {
  const std::string refused = refused_url();
  const std::string shown = "amqp://127.0.0.1:" + refused.substr(refused.rfind(':') + 1, 5);
  struct Case {
    std::string url;
    std::string expected;
  } cases[] = {
      {refused, "could not connect to amqp://127.0.0.1:"},
      {"ftp://user:" + std::string(password) + "@127.0.0.1:1/", "cannot be used"},
  };
  for (const auto& c : cases) {
    auto connection = AmqpConnection::create("events", std::nullopt, c.url, quick(2));
    ASSERT_TRUE(connection);
    auto declared = korbal::testing::run_async(connection->create_exchange("fanout", {}), 10s);
    auto published = korbal::testing::run_async(connection->publish_message("", "{}", {}), 10s);
    ASSERT_FALSE(declared) << c.url;
    ASSERT_FALSE(published) << c.url;
    for (const korbal::Error* error : {&declared.error(), &published.error()}) {
      EXPECT_NE(error->debug().find(c.expected), std::string::npos) << error->debug();
      EXPECT_EQ(error->debug().find(password), std::string::npos) << error->debug();
    }
  }
}

TEST(AmqpConnection, ABrokerThatHangsAfterConnectingFailsWithinTheTimeout) {
  StallingListener broker;
  auto connection = AmqpConnection::create("events", std::nullopt, broker.url(), quick(1));
  ASSERT_TRUE(connection);
  auto started = std::chrono::steady_clock::now();
  auto published = korbal::testing::run_async(connection->publish_message("", "{}", {}), 10s);
  EXPECT_FALSE(published);
  EXPECT_TRUE(broker.contacted());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(AmqpPublisher, ABrokerThatIsDownFailsTheDeclarationWithoutThePassword) {
  auto created =
      korbal::testing::run_async(AmqpPublisher::create(refused_url(), "events", "fanout", {}), 10s);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, "[AmqpPublisherClient] Failed to declare exchange");
  EXPECT_EQ(created.error().cause.debug().find(password), std::string::npos);
}

TEST(AmqpConnectionPool, ACancelledWaiterGivesBackItsPlace) {
  StallingListener broker;
  // The broker never answers, and the connect timeout outlasts the test's own steps.
  AmqpConnectionSettings settings = quick(1);
  settings.connect_timeout = 10s;
  auto connection = AmqpConnection::create("events", std::nullopt, broker.url(), settings);
  ASSERT_TRUE(connection);
  auto strand = asio::make_strand(korbal::testing::test_runtime().executor());

  // The only connection is busy with a broker that never answers; the next caller waits.
  auto first = start_publish(*connection, strand);
  asio::cancellation_signal cancel;
  auto waiting = start_publish(*connection, strand, cancel.slot());
  ASSERT_NO_FATAL_FAILURE(wait_for_contact(broker));
  asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::all); });
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the waiter must end before the running one";
  auto cancelled = waiting.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "the AMQP operation was cancelled");

  // The place is not lost: a later caller gets the connection once the first is done, which
  // ends when the broker goes away.
  auto later = start_publish(*connection, strand);
  drain(strand);
  broker.close();
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(later.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(first.get());
  auto result = later.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message(), "the AMQP operation was cancelled");
  EXPECT_EQ(connection->pool_connections(), 1u);
}

TEST(AmqpConnectionPool, ShutdownFailsQueuedOperationsAndWaitsForTheRunningOne) {
  StallingListener broker;
  AmqpConnectionSettings settings = quick(1);
  settings.connect_timeout = 10s;
  std::optional<AmqpConnection> connection =
      *AmqpConnection::create("events", std::nullopt, broker.url(), settings);
  // On a strand, the operations reach the pool in the order they are started.
  auto executor = asio::make_strand(korbal::testing::test_runtime().executor());
  auto running = start_publish(*connection, executor);
  std::vector<std::future<Result<Delivery>>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(start_publish(*connection, executor));
  drain(executor);
  ASSERT_NO_FATAL_FAILURE(wait_for_contact(broker));

  // The last reference goes: the pool shuts down, failing the queued operations at once, and
  // waits for the running one, which ends when the broker goes away.
  auto shut_down = std::async(std::launch::async, [&connection] { connection.reset(); });
  for (auto& f : queued) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the AMQP connection pool was shut down");
  }
  EXPECT_EQ(shut_down.wait_for(0s), std::future_status::timeout) << "the running operation is waited for";
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  broker.close();
  ASSERT_EQ(shut_down.wait_for(20s), std::future_status::ready);
  // The running operation ended before the pool's thread was joined.
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(running.get());
}

}  // namespace
