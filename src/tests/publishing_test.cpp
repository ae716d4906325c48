// Per-slot publishing with a scripted attempt function: the window of publishes in progress,
// the result lines, retries and the delivery window.

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korbal_indexer/publishing.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using korbal::Result;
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
  PublishEnvelopes() { korbal::log::target(kTarget)->set_level(spdlog::level::debug); }
  ~PublishEnvelopes() override { korbal::log::target(kTarget)->set_level(spdlog::level::info); }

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

  static constexpr const char* kTarget = "korbal_program_indexer::transaction_parser";
  korbal::testing::LogCapture log_{kTarget};
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST_F(PublishEnvelopes, AnEmptyListEndsAtOnceWithoutALine) {
  std::atomic<int> attempts{0};
  PublishAttempt attempt = [&](const std::string&) -> asio::awaitable<Result<void>> {
    ++attempts;
    co_return Result<void>{};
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
  PublishAttempt attempt = [&](const std::string& body) -> asio::awaitable<Result<void>> {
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
    co_return Result<void>{};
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
  PublishAttempt attempt = [&](const std::string&) -> asio::awaitable<Result<void>> {
    times.push_back(Clock::now());
    if (times.size() <= 3) co_return korbal::fail("down");
    co_return Result<void>{};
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
  const std::string refused = "[AmqpPublisherClient] Failed to publish message to amqp due to: down";
  std::atomic<int> failing_attempts{0};
  auto list = payloads(2);
  const std::string doomed = korbal::common::to_json(list[0]);
  PublishAttempt attempt = [&](const std::string& body) -> asio::awaitable<Result<void>> {
    if (body != doomed) co_return Result<void>{};
    ++failing_attempts;
    co_return korbal::fail(refused);
  };
  auto started = std::chrono::steady_clock::now();
  auto outcome = publish(std::move(list), attempt, 4, PublishRetry{10ms, 20ms, 100ms});
  EXPECT_LE(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(outcome.published, 1u);
  EXPECT_EQ(outcome.failed, 1u);
  EXPECT_FALSE(outcome.all_confirmed());
  EXPECT_EQ(outcome.last_error, refused);
  // Attempts start at about 0, 10, 30, 50 and 70 ms; the next would start after the window.
  EXPECT_GE(failing_attempts, 3);
  EXPECT_LE(failing_attempts, 6);
  EXPECT_EQ(lines_with("ERROR Failed to publish OTEL envelope for slot 4: " + refused), 1u);
  EXPECT_EQ(lines_with("DEBUG Published OTEL envelope for slot 4"), 1u);
}

}  // namespace
