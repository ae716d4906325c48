// Per-slot publishing through the real publisher to the test broker.

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "korbal_indexer/publishing.hpp"
#include "korbal_test/amqp_test_broker.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/log_capture.hpp"
#include "korbal_test/services.hpp"

namespace {

using namespace std::chrono_literals;
using korbal::Result;
using korbal::common::AmqpPublisher;
using korbal::common::GenericOtelEventPayload;
namespace asio = boost::asio;

TEST(PublishEnvelopesBroker, ThreeHundredEnvelopesArriveOnceWithAtMost256InProgress) {
  auto url = korbal::testing::amqp_url();
  auto exchange = korbal::testing::unique_name("slot");
  auto created = korbal::testing::run_async(AmqpPublisher::create(url, exchange, "fanout", {}), 30s);
  ASSERT_TRUE(created);
  AmqpPublisher publisher = *created;
  korbal::testing::TestBroker broker(url);
  auto queue = exchange + "-q";
  broker.bind_queue(queue, exchange);

  std::vector<GenericOtelEventPayload> list;
  std::multiset<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    GenericOtelEventPayload p;
    p.span_id = "span-" + std::to_string(i);
    p.name = "Bridge::Deposit(1)";
    expected.insert(korbal::common::to_json(p));
    list.push_back(std::move(p));
  }
  std::mutex mutex;
  int in_flight = 0, most = 0;
  korbal::indexer::PublishAttempt attempt = [&](const std::string& body) -> asio::awaitable<Result<void>> {
    {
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
  EXPECT_LE(most, 256);
  EXPECT_GT(most, 1);
  EXPECT_EQ(log.lines().size(), 300u);
  auto received = broker.take(queue, 300, 30s);
  std::multiset<std::string> bodies;
  for (const auto& m : received) bodies.insert(m.body);
  EXPECT_EQ(bodies, expected);
  EXPECT_TRUE(broker.take(queue, 1, 300ms).empty());
  broker.delete_queue(queue);
  broker.delete_exchange(exchange);
}

}  // namespace
