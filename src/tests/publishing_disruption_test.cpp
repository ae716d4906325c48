// Per-slot publishing while the test broker drops its connections, closes a channel or stops
// and starts again: every envelope still arrives within its delivery window, and a confirmed one
// outlives a restart.

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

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
using korbal::indexer::PublishRetry;
using korbal::indexer::SlotPublishOutcome;
namespace asio = boost::asio;

std::vector<GenericOtelEventPayload> batch(int first, int count) {
  std::vector<GenericOtelEventPayload> list;
  for (int i = first; i < first + count; ++i) {
    GenericOtelEventPayload p;
    p.span_id = "span-" + std::to_string(i);
    p.name = "Minter::Mint";
    list.push_back(std::move(p));
  }
  return list;
}

std::set<std::string> bodies_of(const std::vector<GenericOtelEventPayload>& list) {
  std::set<std::string> bodies;
  for (const auto& p : list) bodies.insert(korbal::common::to_json(p));
  return bodies;
}

class PublishingDisruption : public ::testing::Test {
 protected:
  void SetUp() override {
    exchange_.emplace("disrupted");
    url_ = exchange_->url();
    auto created =
        korbal::testing::run_async(AmqpPublisher::create(url_, exchange_->name(), "fanout", {}), 30s);
    ASSERT_TRUE(created);
    publisher_.emplace(*created);
    exchange_->bind_queue();
  }
  void TearDown() override {
    if (stopped_) korbal::testing::broker_ctl("start_app");
    if (size_limited_)
      korbal::testing::broker_ctl("eval 'application:set_env(rabbit, max_message_size, 134217728).'");
    exchange_.reset();
  }

  std::future<SlotPublishOutcome> start(std::vector<GenericOtelEventPayload> list, std::uint64_t slot,
                                        PublishRetry retry) {
    return asio::co_spawn(
        korbal::testing::test_runtime().executor(),
        korbal::indexer::publish_envelopes_concurrently(std::move(list), *publisher_, slot, retry),
        asio::use_future);
  }

  // The bodies that reached the queue (a retried envelope may arrive twice), until every one of
  // `sent` is among them or a deadline passed.
  std::set<std::string> received(const std::set<std::string>& sent) {
    std::set<std::string> bodies;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      std::size_t missing = 0;
      for (const auto& body : sent) missing += !bodies.contains(body);
      if (missing == 0 || std::chrono::steady_clock::now() > deadline) return bodies;
      for (const auto& m : exchange_->take(missing, 10s)) bodies.insert(m.body);
    }
  }

  std::string url_;
  std::optional<korbal::testing::TestExchange> exchange_;
  std::optional<AmqpPublisher> publisher_;
  bool stopped_ = false;
  bool size_limited_ = false;
};

TEST_F(PublishingDisruption, ConnectionsClosedMidRunLoseNoEnvelope) {
  korbal::testing::LogCapture publisher_log("korbal_program_indexer::transaction_parser");
  // The connections are closed, again if need be, until a close has hit publishes in progress.
  std::atomic<bool> hit{false};
  auto closed = std::async(std::launch::async, [&hit] {
    bool ok = true;
    for (int i = 0; i < 10 && !hit; ++i) {
      ok = korbal::testing::broker_ctl("close_all_connections test-disruption") && ok;
      for (int j = 0; j < 20 && !hit; ++j) std::this_thread::sleep_for(100ms);
    }
    return ok;
  });
  // Slots are published one after the other until a close has hit one, and one slot more after
  // that.
  std::set<std::string> sent;
  int first = 0;
  bool after_close = false;
  for (std::uint64_t slot = 1; slot < 1000; ++slot) {
    after_close = hit;
    auto list = batch(first, 300);
    first += 300;
    sent.merge(bodies_of(list));
    auto outcome = start(std::move(list), slot, PublishRetry{100ms, 1s, 60s});
    ASSERT_EQ(outcome.wait_for(90s), std::future_status::ready);
    EXPECT_TRUE(outcome.get().all_confirmed()) << "slot " << slot;
    hit = publisher_log.contains("ERROR", "Failed to publish OTEL envelope");
    if (after_close || closed.wait_for(0s) == std::future_status::ready) break;
  }
  ASSERT_TRUE(closed.get());
  EXPECT_TRUE(hit) << "the close should have hit publishes in progress";

  auto bodies = received(sent);
  for (const auto& body : sent) EXPECT_TRUE(bodies.contains(body)) << body;
}

TEST_F(PublishingDisruption, ABrokerStoppedAndStartedWithinTheWindowLosesNoEnvelope) {
  ASSERT_TRUE(korbal::testing::broker_ctl("stop_app"));
  stopped_ = true;

  auto list = batch(0, 20);
  auto sent = bodies_of(list);
  // The envelopes that have failed at least once.
  std::mutex mutex;
  std::set<std::string> failed_once;
  korbal::indexer::PublishAttempt attempt =
      [&](const std::string& body) -> asio::awaitable<Result<Delivery>> {
    auto published = co_await publisher_->publish_message(body);
    if (!published) {
      std::lock_guard lock(mutex);
      failed_once.insert(body);
    }
    co_return published;
  };
  auto outcome = asio::co_spawn(
      korbal::testing::test_runtime().executor(),
      korbal::indexer::publish_envelopes_with(std::move(list), attempt, 1, PublishRetry{200ms, 1s, 90s}),
      asio::use_future);
  // Every envelope has failed once before the broker comes back.
  auto all_failed = [&] {
    std::lock_guard lock(mutex);
    return failed_once.size() == sent.size();
  };
  for (int i = 0; i < 600 && !all_failed(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(all_failed());
  ASSERT_TRUE(korbal::testing::broker_ctl("start_app"));
  stopped_ = false;

  ASSERT_EQ(outcome.wait_for(90s), std::future_status::ready);
  auto result = outcome.get();
  EXPECT_EQ(result.published, 20u);
  EXPECT_TRUE(result.all_confirmed()) << result.last_error.value_or("");
  EXPECT_EQ(received(sent), sent);
}

// A confirmed envelope is on disk: an ordinary durable queue keeps every one across an orderly
// broker restart, each still persistent and with no other property.
TEST_F(PublishingDisruption, ConfirmedEnvelopesOutliveABrokerRestartInAClassicQueue) {
  auto list = batch(0, 300);
  auto sent = bodies_of(list);
  auto outcome = start(std::move(list), 3, PublishRetry{100ms, 1s, 60s});
  ASSERT_EQ(outcome.wait_for(90s), std::future_status::ready);
  ASSERT_TRUE(outcome.get().all_confirmed());
  ASSERT_TRUE(korbal::testing::broker_ctl("stop_app"));
  stopped_ = true;
  ASSERT_TRUE(korbal::testing::broker_ctl("start_app"));
  stopped_ = false;

  std::set<std::string> bodies;
  for (const auto& m : exchange_->take(sent.size(), 60s)) {
    EXPECT_EQ(m.delivery_mode, 2);
    EXPECT_EQ(m.property_flags, korbal::testing::delivery_mode_flag);
    bodies.insert(m.body);
  }
  EXPECT_EQ(bodies, sent);
}

// A channel the broker closes mid-window (here: for a message over its size limit) fails the
// messages still unconfirmed on it; they are tried again on a fresh channel and arrive.
TEST_F(PublishingDisruption, AChannelClosedByTheBrokerFailsItsUnconfirmedMessagesWhichArriveLater) {
  // New channels refuse messages over 4 KiB; the publisher here opens its channel after this.
  ASSERT_TRUE(korbal::testing::broker_ctl("eval 'application:set_env(rabbit, max_message_size, 4096).'"));
  size_limited_ = true;
  korbal::common::AmqpConnectionSettings settings;
  settings.max_size = 1;
  auto created =
      korbal::testing::run_async(AmqpPublisher::create(url_, exchange_->name(), "fanout", {}, settings), 30s);
  ASSERT_TRUE(created);
  const AmqpPublisher& publisher = *created;

  auto list = batch(0, 300);
  auto sent = bodies_of(list);
  const std::string trigger = korbal::common::to_json(list[150]);
  // The first attempt of one envelope in the middle goes out oversized: the broker closes the
  // channel while many messages are unconfirmed on it.
  std::mutex mutex;
  bool triggered = false;
  std::size_t failed_attempts = 0;
  korbal::indexer::PublishAttempt attempt =
      [&](const std::string& body) -> asio::awaitable<Result<Delivery>> {
    bool oversize = false;
    {
      std::lock_guard lock(mutex);
      oversize = body == trigger && !triggered;
      triggered = triggered || oversize;
    }
    const std::string oversized = oversize ? body + std::string(8192, ' ') : std::string();
    auto published = co_await publisher.publish_message(oversize ? oversized : body);
    std::lock_guard lock(mutex);
    failed_attempts += !published;
    co_return published;
  };
  korbal::testing::LogCapture publisher_log("common::clients::amqp_publisher");
  auto outcome = asio::co_spawn(
      korbal::testing::test_runtime().executor(),
      korbal::indexer::publish_envelopes_with(std::move(list), attempt, 2, PublishRetry{50ms, 200ms, 60s}),
      asio::use_future);
  ASSERT_EQ(outcome.wait_for(90s), std::future_status::ready);
  auto result = outcome.get();
  EXPECT_EQ(result.published, 300u);
  EXPECT_TRUE(result.all_confirmed()) << result.last_error.value_or("");
  EXPECT_GE(failed_attempts, 1u);
  EXPECT_TRUE(publisher_log.contains("ERROR", "the broker closed the channel: 406 PRECONDITION_FAILED"));
  EXPECT_EQ(received(sent), sent);
}

}  // namespace
