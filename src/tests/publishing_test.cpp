// Per-slot publishing with a scripted attempt function: the window of publishes in progress,
// the result lines, retries, the delivery window, thrown attempts and collapsed repeats; and
// with the real publisher against a broker that never answers, the window over a busy pool.

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korbal_test/async.hpp"
#include "korbal_test/log_capture.hpp"
#include "korbal_test/ports.hpp"
#include "pipeline/publishing.hpp"

namespace {

using namespace std::chrono_literals;
using korbal::Result;
using korbal::common::Delivery;
using korbal::common::GenericOtelEventPayload;
using korbal::indexer::PublishAttempt;
using korbal::indexer::PublishRetry;
using korbal::indexer::SlotPublishOutcome;
namespace asio = boost::asio;

std::vector<GenericOtelEventPayload> payloads(int count) {
  std::vector<GenericOtelEventPayload> list;
  for (int i = 0; i < count; ++i) {
    GenericOtelEventPayload p;
    p.span_id = "span-" + std::to_string(i);
    p.parent_span_id = "tx";
    p.name = "Minter::Mint";
    p.attributes = boost::json::object{{"n", i}};
    list.push_back(std::move(p));
  }
  return list;
}

class PublishEnvelopes : public ::testing::Test {
 protected:
  PublishEnvelopes() { korbal::log::target(parser_target)->set_level(spdlog::level::debug); }
  ~PublishEnvelopes() override { korbal::log::target(parser_target)->set_level(spdlog::level::info); }

  SlotPublishOutcome publish(std::vector<GenericOtelEventPayload> list, PublishAttempt attempt,
                             std::uint64_t slot, PublishRetry retry = {}) {
    return korbal::testing::run_async(
        korbal::indexer::publish_envelopes_with(std::move(list), std::move(attempt), slot, retry), 30s);
  }

  std::size_t lines_with(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& line : log_.lines()) n += line.starts_with(prefix);
    return n;
  }

  static constexpr const char* parser_target = "korbal_program_indexer::transaction_parser";
  korbal::testing::LogCapture log_{parser_target};
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST_F(PublishEnvelopes, AnEmptyListEndsAtOnceWithoutALine) {
  std::atomic<int> attempts{0};
  PublishAttempt attempt = [&](const std::string&) -> asio::awaitable<Result<Delivery>> {
    ++attempts;
    co_return Result<Delivery>{Delivery::Routed};
  };
  auto outcome = publish({}, attempt, 5);
  EXPECT_EQ(outcome.published + outcome.failed, 0u);
  EXPECT_EQ(attempts, 0);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PublishEnvelopes, KeepsAtMost256InProgressAndTriesEachEnvelopeOnce) {
  std::mutex mutex;
  std::multiset<std::string> bodies;
  int in_flight = 0, most = 0, started = 0;
  PublishAttempt attempt = [&](const std::string& body) -> asio::awaitable<Result<Delivery>> {
    {
      std::lock_guard lock(mutex);
      bodies.insert(body);
      ++started;
      most = std::max(most, ++in_flight);
    }
    // Held until the window is full or every envelope has started, however slowly the workers
    // start; the deadline ends the wait when the window never fills.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      bool go_on = std::chrono::steady_clock::now() > deadline;
      {
        std::lock_guard lock(mutex);
        go_on = go_on || in_flight >= 256 || started == 300;
      }
      if (go_on) break;
      co_await pause(1ms);
    }
    std::lock_guard lock(mutex);
    --in_flight;
    co_return Result<Delivery>{Delivery::Routed};
  };
  auto list = payloads(300);
  std::multiset<std::string> expected;
  for (const auto& p : list) expected.insert(korbal::common::to_json(p));

  auto outcome = publish(std::move(list), attempt, 9);
  EXPECT_EQ(most, 256);
  EXPECT_EQ(bodies, expected) << "each envelope once, as its compact JSON";
  EXPECT_EQ(outcome.published, 300u);
  EXPECT_TRUE(outcome.all_confirmed());
  EXPECT_EQ(lines_with("DEBUG Published OTEL envelope for slot 9"), 300u);
  EXPECT_EQ(log_.lines().size(), 300u);
}

TEST_F(PublishEnvelopes, AFailedAttemptIsTriedAgainAfterDoublingPauses) {
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> times;
  PublishAttempt attempt = [&](const std::string&) -> asio::awaitable<Result<Delivery>> {
    times.push_back(Clock::now());
    if (times.size() <= 3) co_return korbal::fail("down for a while");
    co_return Result<Delivery>{Delivery::Routed};
  };
  auto outcome = publish(payloads(1), attempt, 3, PublishRetry{10ms, 25ms, 10s});
  EXPECT_EQ(outcome.published, 1u);
  EXPECT_EQ(outcome.failed, 0u);
  ASSERT_EQ(times.size(), 4u);
  const std::chrono::milliseconds pauses[] = {10ms, 20ms, 25ms};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_GE(times[i + 1] - times[i], pauses[i]) << i;
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"DEBUG Published OTEL envelope for slot 3"});
}

TEST_F(PublishEnvelopes, AnEnvelopeNotConfirmedWithinItsWindowFails) {
  const std::string refused = "[AmqpPublisherClient] Failed to publish message to amqp due to: refused";
  std::atomic<int> failing_attempts{0};
  auto list = payloads(2);
  const std::string doomed = korbal::common::to_json(list[0]);
  // The doomed envelope is refused twice; its third attempt never ends by itself: only the
  // closing window ends it, and no attempt follows.
  PublishAttempt attempt = [&](const std::string& body) -> asio::awaitable<Result<Delivery>> {
    if (body != doomed) co_return Result<Delivery>{Delivery::Routed};
    if (++failing_attempts <= 2) co_return korbal::fail(refused);
    co_await pause(60s);
    co_return korbal::fail("the hanging attempt ended by itself");
  };
  auto outcome = publish(std::move(list), attempt, 4, PublishRetry{1ms, 2ms, 3s});
  EXPECT_EQ(outcome.envelopes, 2u);
  EXPECT_EQ(outcome.published, 1u);
  EXPECT_EQ(outcome.failed, 1u);
  EXPECT_FALSE(outcome.all_confirmed());
  EXPECT_EQ(failing_attempts, 3);
  const std::string closed = "the delivery window of 3000 ms closed while the envelope waited for the broker";
  EXPECT_EQ(outcome.last_error, closed);
  EXPECT_EQ(lines_with("ERROR Failed to publish OTEL envelope for slot 4: " + closed), 1u);
  EXPECT_EQ(lines_with("DEBUG Published OTEL envelope for slot 4"), 1u);
}

// An exception the worker catches (an attempt's), and one that ends its worker (of no standard
// type): either way the envelope fails and the others are published.
TEST_F(PublishEnvelopes, AnAttemptThatThrowsIsAFailedEnvelope) {
  struct Case {
    bool standard;
    std::uint64_t slot;
    std::string error;
  };
  for (const Case& c : {Case{true, 6, "the publish attempt threw: the attempt broke"},
                        Case{false, 7, "a publishing worker threw: an exception of unknown type"}}) {
    SCOPED_TRACE(c.error);
    auto list = payloads(3);
    const std::string thrower = korbal::common::to_json(list[1]);
    std::atomic<int> attempts{0};
    PublishAttempt attempt = [&](const std::string& body) -> asio::awaitable<Result<Delivery>> {
      ++attempts;
      if (body == thrower) {
        if (c.standard) throw std::runtime_error("the attempt broke");
        throw 42;
      }
      co_return Result<Delivery>{Delivery::Routed};
    };
    auto outcome = publish(std::move(list), attempt, c.slot, PublishRetry{1ms, 1ms, 10s});
    EXPECT_EQ(outcome.published, 2u);
    EXPECT_EQ(outcome.failed, 1u);
    EXPECT_FALSE(outcome.all_confirmed()) << "the slot must not be recorded Completed";
    EXPECT_EQ(attempts, 3) << "a thrown attempt is not tried again";
    EXPECT_EQ(outcome.last_error, c.error);
    EXPECT_EQ(lines_with("ERROR Failed to publish OTEL envelope for slot " + std::to_string(c.slot) + ": " +
                         c.error),
              1u);
  }
}

TEST_F(PublishEnvelopes, ConfirmedCountsAgainstTheEnvelopesGiven) {
  SlotPublishOutcome outcome;
  outcome.envelopes = 3;
  outcome.published = 2;
  EXPECT_FALSE(outcome.all_confirmed()) << "an envelope counted neither confirmed nor failed";
  outcome.published = 3;
  EXPECT_TRUE(outcome.all_confirmed());
}

TEST_F(PublishEnvelopes, RepeatsOfOneFailureAcrossSlotsAreCollapsed) {
  const std::string refused = "[AmqpPublisherClient] Failed to publish message to amqp due to: collapsed";
  PublishAttempt attempt = [&](const std::string&) -> asio::awaitable<Result<Delivery>> {
    co_return korbal::fail(refused);
  };
  // One attempt each: the window is shorter than the first pause.
  const PublishRetry once{10s, 10s, 5s};
  for (std::uint64_t slot = 20; slot < 25; ++slot) {
    auto outcome = publish(payloads(40), attempt, slot, once);
    EXPECT_EQ(outcome.failed, 40u);
    EXPECT_EQ(outcome.last_error, refused);
  }
  // 200 failed envelopes with one error, within a few seconds: one line.
  EXPECT_EQ(lines_with("ERROR Failed to publish OTEL envelope for slot 20: " + refused), 1u);
  EXPECT_EQ(log_.lines().size(), 1u);
}

TEST_F(PublishEnvelopes, ASlotWithUnroutableEnvelopesGetsOneWarnLine) {
  std::atomic<int> n{0};
  PublishAttempt attempt = [&](const std::string&) -> asio::awaitable<Result<Delivery>> {
    co_return Result<Delivery>{++n % 2 == 0 ? Delivery::Routed : Delivery::Returned};
  };
  auto outcome = publish(payloads(5), attempt, 8);
  EXPECT_EQ(outcome.published, 5u);
  EXPECT_EQ(outcome.unroutable, 3u);
  EXPECT_TRUE(outcome.all_confirmed()) << "a returned message that was acked is confirmed";
  EXPECT_EQ(
      lines_with("WARN 3 of 5 envelopes for slot 8 were returned by the broker as unroutable: no queue is "
                 "bound to the exchange"),
      1u);
  EXPECT_EQ(lines_with("DEBUG Published OTEL envelope for slot 8"), 5u);
}

// The real publisher over one connection to a broker that never answers: attempts queued behind
// the busy connection give up when their window closes, and the slot ends in about the window
// (the attempt holding the connection ends at its connect timeout), not one timeout per envelope.
TEST_F(PublishEnvelopes, TheWindowBoundsTheWaitForABusyConnection) {
  korbal::testing::SilentListener broker(64);
  korbal::common::AmqpConnectionSettings settings;
  settings.max_size = 1;
  settings.connect_timeout = 3s;
  auto connection = korbal::common::AmqpConnection::create(
      "events", std::nullopt, "amqp://u:p@" + broker.address() + "/%2f", settings);
  ASSERT_TRUE(connection);
  korbal::common::AmqpPublisher publisher(std::move(*connection));

  const auto started = std::chrono::steady_clock::now();
  auto outcome = korbal::testing::run_async(korbal::indexer::publish_envelopes_concurrently(
                                                payloads(8), publisher, 12, PublishRetry{50ms, 50ms, 300ms}),
                                            60s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome.failed, 8u);
  EXPECT_FALSE(outcome.all_confirmed());
  // One connect timeout per envelope would be 24 s.
  EXPECT_LT(took, 12s);
  EXPECT_EQ(
      lines_with("ERROR Failed to publish OTEL envelope for slot 12: the delivery window of 300 ms closed "
                 "while the envelope waited for the broker"),
      1u);
}

}  // namespace
