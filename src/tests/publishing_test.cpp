// Per-slot publishing with a scripted attempt function: the window of publishes in progress,
// the result lines, retries that never give up, the late slot's WARN line, thrown attempts and
// collapsed repeats; and with the real publisher against a broker that never answers, a slot
// that keeps trying past its delivery window.

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <future>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "korbal_base/runtime.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/eventually.hpp"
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
  EXPECT_EQ(outcome.published + outcome.failed_attempts, 0u);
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
  EXPECT_EQ(outcome.failed_attempts, 3u);
  ASSERT_EQ(times.size(), 4u);
  const std::chrono::milliseconds pauses[] = {10ms, 20ms, 25ms};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_GE(times[i + 1] - times[i], pauses[i]) << i;
  // The repeats of the failure within a few seconds are collapsed.
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"ERROR Failed to publish OTEL envelope for slot 3: down for a while",
                                      "DEBUG Published OTEL envelope for slot 3"}));
}

// An envelope is tried for as long as it takes: past the delivery window the slot says once what
// is still unconfirmed, and goes on until the broker takes it.
TEST_F(PublishEnvelopes, AnEnvelopeIsNeverGivenUpAndALateSlotSaysSoOnce) {
  const std::string refused = "[AmqpPublisherClient] Failed to publish message to amqp due to: late";
  auto list = payloads(2);
  const std::string late = korbal::common::to_json(list[0]);
  std::atomic<int> late_attempts{0};
  // Refused until the slot's WARN line is written, and a while after it.
  PublishAttempt attempt = [&](const std::string& body) -> asio::awaitable<Result<Delivery>> {
    if (body != late) co_return Result<Delivery>{Delivery::Routed};
    ++late_attempts;
    if (!log_.contains("WARN", "Slot 4: ") || late_attempts < 20) co_return korbal::fail(refused);
    co_return Result<Delivery>{Delivery::Routed};
  };
  auto outcome = publish(std::move(list), attempt, 4, PublishRetry{1ms, 2ms, 200ms});
  EXPECT_EQ(outcome.envelopes, 2u);
  EXPECT_EQ(outcome.published, 2u);
  EXPECT_TRUE(outcome.all_confirmed());
  EXPECT_EQ(outcome.failed_attempts, static_cast<std::size_t>(late_attempts - 1));
  EXPECT_EQ(lines_with("WARN Slot 4: 1 of 2 envelopes are not confirmed by the broker after 0.2 s; still "
                       "trying. Last error: " +
                       refused),
            1u);
  EXPECT_EQ(lines_with("WARN "), 1u);
  EXPECT_EQ(lines_with("DEBUG Published OTEL envelope for slot 4"), 2u);
}

// An attempt that throws, of a standard type or not, is a failed attempt: tried again, and
// the envelope is published.
// Whatever an attempt throws, it is a failed attempt, tried again; also the error code of an
// aborted operation, which is not the task's own cancellation (it used to end the worker and
// leave the slot's watch waiting for ever).
TEST_F(PublishEnvelopes, AnAttemptThatThrowsIsTriedAgain) {
  enum Kind { Standard, Unknown, Aborted };
  struct Case {
    Kind kind;
    std::uint64_t slot;
    std::string error;
  };
  for (const Case& c : {Case{Standard, 6, "the publish attempt threw: the attempt broke"},
                        Case{Unknown, 7, "the publish attempt threw: an exception of unknown type"},
                        Case{Aborted, 8, "the publish attempt threw: Operation canceled"}}) {
    SCOPED_TRACE(c.error);
    auto list = payloads(3);
    const std::string thrower = korbal::common::to_json(list[1]);
    std::atomic<int> attempts{0}, thrown{0};
    PublishAttempt attempt = [&](const std::string& body) -> asio::awaitable<Result<Delivery>> {
      ++attempts;
      if (body == thrower && thrown++ == 0) {
        if (c.kind == Standard) throw std::runtime_error("the attempt broke");
        if (c.kind == Aborted) throw boost::system::system_error(asio::error::operation_aborted);
        throw 42;
      }
      co_return Result<Delivery>{Delivery::Routed};
    };
    auto outcome = publish(std::move(list), attempt, c.slot, PublishRetry{1ms, 1ms, 10s});
    EXPECT_EQ(outcome.published, 3u);
    EXPECT_TRUE(outcome.all_confirmed());
    EXPECT_EQ(outcome.failed_attempts, 1u);
    EXPECT_EQ(attempts, 4);
    ASSERT_TRUE(outcome.last_error);
    EXPECT_TRUE(outcome.last_error->starts_with(c.error)) << *outcome.last_error;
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
  std::mutex mutex;
  std::set<std::string> refused_once;
  // Each envelope is refused once, then taken.
  PublishAttempt attempt = [&](const std::string& body) -> asio::awaitable<Result<Delivery>> {
    std::lock_guard lock(mutex);
    if (refused_once.insert(body).second) co_return korbal::fail(refused);
    co_return Result<Delivery>{Delivery::Routed};
  };
  for (std::uint64_t slot = 20; slot < 25; ++slot) {
    auto list = payloads(40);
    for (auto& p : list) p.span_id += "-" + std::to_string(slot);
    auto outcome = publish(std::move(list), attempt, slot, PublishRetry{1ms, 1ms, 10s});
    EXPECT_EQ(outcome.failed_attempts, 40u);
    EXPECT_TRUE(outcome.all_confirmed());
    EXPECT_EQ(outcome.last_error, refused);
  }
  // 200 failed attempts with one error, within a few seconds: one line.
  EXPECT_EQ(lines_with("ERROR Failed to publish OTEL envelope for slot 20: " + refused), 1u);
  EXPECT_EQ(lines_with("ERROR "), 1u);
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

// The real publisher over one connection to a broker that never answers: the envelopes are
// tried past their delivery window, the slot says so once, and only the task's cancellation ends
// the publishing.
TEST_F(PublishEnvelopes, ASlotKeepsTryingPastItsWindowUntilCancelled) {
  korbal::testing::SilentListener broker(64);
  korbal::common::AmqpConnectionSettings settings;
  settings.max_size = 1;
  settings.connect_timeout = 500ms;
  auto connection = korbal::common::AmqpConnection::create(
      "events", std::nullopt, "amqp://u:p@" + broker.address() + "/%2f", settings);
  ASSERT_TRUE(connection);
  korbal::common::AmqpPublisher publisher(std::move(*connection));

  std::atomic<int> attempts{0};
  PublishAttempt attempt = [&](const std::string& body) -> asio::awaitable<Result<Delivery>> {
    ++attempts;
    co_return co_await publisher.publish_message(body);
  };
  asio::cancellation_signal stop;
  auto ended = asio::co_spawn(
      korbal::testing::test_runtime().executor(),
      korbal::indexer::publish_envelopes_with(payloads(8), attempt, 12, PublishRetry{50ms, 50ms, 300ms}),
      asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  ASSERT_TRUE(
      korbal::testing::eventually([&] { return lines_with("WARN Slot 12: 8 of 8 envelopes") == 1; }, 30s));
  // Still trying after the line.
  const int tried = attempts;
  ASSERT_TRUE(korbal::testing::eventually([&] { return attempts > tried + 8; }, 30s));
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  asio::post(korbal::testing::test_runtime().executor(),
             [&] { stop.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_ANY_THROW(ended.get());
  EXPECT_EQ(lines_with("WARN "), 1u);
}

}  // namespace
