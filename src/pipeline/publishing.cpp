#include "pipeline/publishing.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korbal_amqp/repeated_lines.hpp"
#include "korbal_base/log.hpp"
#include "korbal_base/sleep.hpp"
#include "korbal_base/thrown.hpp"
#include "korbal_base/workers.hpp"

namespace korbal::indexer {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

const std::shared_ptr<spdlog::logger>& parser_log() {
  static const auto log = korbal::log::target("korbal_program_indexer::transaction_parser");
  return log;
}

// The slot's work, shared by its publishing workers; they all run on one strand.
struct SlotWork {
  std::vector<common::GenericOtelEventPayload> envelopes;
  std::size_t next = 0;
  PublishAttempt attempt;
  PublishRetry retry;
  std::uint64_t slot = 0;
  SlotPublishOutcome outcome;
};

// One attempt, cancelled when `deadline` comes first: an attempt still waiting for a pooled
// connection then gives up, one already sent ends with the broker's answer.
asio::awaitable<Result<common::Delivery>> attempt_until(const std::string& body,
                                                        const PublishAttempt& attempt,
                                                        Clock::time_point deadline,
                                                        std::chrono::milliseconds window) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, attempt(body), asio::deferred), timer.async_wait(asio::deferred));
  auto ended = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, thrown, published, timer_error] = co_await std::move(ended);
  const bool window_closed = order[0] == 1 && !timer_error;
  if (thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      // Cancelled by the window, not from outside.
      if (!window_closed || !is_cancellation(e)) throw;
    }
  } else if (published || !window_closed) {
    co_return published;
  }
  co_return fail(fmt::format("the delivery window of {} ms closed while the envelope waited for the broker",
                             window.count()));
}

// Attempts until the broker confirms or the delivery window closes; the last attempt's result.
asio::awaitable<Result<common::Delivery>> publish_within_window(const std::string& body,
                                                                const PublishAttempt& attempt,
                                                                const PublishRetry& retry) {
  const auto deadline = Clock::now() + retry.delivery_window;
  auto pause = retry.first_pause;
  for (;;) {
    auto published = co_await attempt_until(body, attempt, deadline, retry.delivery_window);
    if (published || Clock::now() + pause > deadline) co_return published;
    auto wait = sleep_for(pause);
    co_await std::move(wait);
    // A pause that overran the window (a busy machine) starts no attempt after it.
    if (Clock::now() >= deadline) co_return published;
    pause = std::min(pause * 2, retry.max_pause);
  }
}

// The repeats of one failure across all slots are collapsed: an outage fails every envelope in
// progress with the same few errors.
common::RepeatedLines& envelope_failures() {
  static common::RepeatedLines repeats;
  return repeats;
}

void record(SlotWork& work, Result<common::Delivery> published) {
  SlotPublishOutcome& outcome = work.outcome;
  if (published) {
    ++outcome.published;
    if (*published == common::Delivery::Returned) ++outcome.unroutable;
    parser_log()->debug("Published OTEL envelope for slot {}", work.slot);
    return;
  }
  ++outcome.failed;
  const std::string& message = published.error().message();
  outcome.last_error = message;
  if (auto suffix = envelope_failures().admit(message))
    parser_log()->error("Failed to publish OTEL envelope for slot {}: {}{}", work.slot, message, *suffix);
}

// Takes envelopes in list order until none is left; each result is recorded as it comes. An
// attempt that throws is a failed envelope; only the task's own cancellation ends the worker.
asio::awaitable<void> publishing_worker(std::shared_ptr<SlotWork> work) {
  while (work->next < work->envelopes.size()) {
    common::GenericOtelEventPayload envelope = std::move(work->envelopes[work->next++]);
    Result<common::Delivery> published = fail("the envelope was not published");
    try {
      const std::string body = common::to_json(envelope);
      published = co_await publish_within_window(body, work->attempt, work->retry);
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      published = fail(fmt::format("the publish attempt threw: {}", e.what()));
    }
    record(*work, std::move(published));
  }
}

// A worker that ended by an exception it did not catch itself: the envelope it held is a failed
// one, and the other workers take the rest.
void record_worker_exception(SlotWork& work, const std::exception_ptr& thrown) {
  record(work, fail(fmt::format("a publishing worker threw: {}", thrown_text(thrown))));
}

}  // namespace

asio::awaitable<SlotPublishOutcome> publish_envelopes_with(
    std::vector<common::GenericOtelEventPayload> envelopes, PublishAttempt attempt, std::uint64_t slot,
    PublishRetry retry) {
  if (envelopes.empty()) co_return SlotPublishOutcome{};
  auto work = std::make_shared<SlotWork>();
  work->envelopes = std::move(envelopes);
  work->attempt = std::move(attempt);
  work->retry = retry;
  work->slot = slot;
  work->outcome.envelopes = work->envelopes.size();

  // The slot's workers: a scope of this slot's work, ended before the outcome is read.
  const std::size_t workers = std::min(max_publishes_in_flight, work->envelopes.size());
  auto worker = [work] { return publishing_worker(work); };
  auto counted = [work](std::exception_ptr thrown) { record_worker_exception(*work, thrown); };
  auto all_done = run_workers(workers, std::move(worker), std::move(counted));
  co_await std::move(all_done);
  const SlotPublishOutcome& outcome = work->outcome;
  if (outcome.unroutable != 0)
    parser_log()->warn(
        "{} of {} envelopes for slot {} were returned by the broker as unroutable: no queue is "
        "bound to the exchange",
        outcome.unroutable, outcome.envelopes, slot);
  co_return outcome;
}

asio::awaitable<SlotPublishOutcome> publish_envelopes_concurrently(
    std::vector<common::GenericOtelEventPayload> envelopes, common::AmqpPublisher publisher,
    std::uint64_t slot, PublishRetry retry) {
  PublishAttempt attempt = [publisher = std::move(publisher)](const std::string& body) {
    return publisher.publish_message(body);
  };
  co_return co_await publish_envelopes_with(std::move(envelopes), std::move(attempt), slot, retry);
}

}  // namespace korbal::indexer
