#include "pipeline/publishing.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korbal_base/backoff.hpp"
#include "korbal_base/log.hpp"
#include "korbal_base/repeated_lines.hpp"
#include "korbal_base/side_by_side.hpp"
#include "korbal_base/sleep.hpp"
#include "korbal_base/thrown.hpp"
#include "korbal_base/workers.hpp"

namespace korbal::indexer {

namespace asio = boost::asio;
namespace {

const std::shared_ptr<spdlog::logger>& parser_log() {
  static const auto log = korbal::log::target("korbal_program_indexer::transaction_parser");
  return log;
}

// The slot's work, shared by its publishing workers and its watch; they all run on one strand (the
// workers' own, nested in the watch's).
struct SlotWork {
  std::vector<common::GenericOtelEventPayload> envelopes;
  std::size_t next = 0;
  PublishAttempt attempt;
  PublishRetry retry;
  std::uint64_t slot = 0;
  SlotPublishOutcome outcome;
};

// Whether the running task itself was cancelled: an error code alone (operation_aborted from some
// inner operation) does not say so.
asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The repeats of one failure across all slots are collapsed: an outage fails every envelope in
// progress with the same few errors.
RepeatedLines& envelope_failures() {
  // Never destroyed: publishes on the runtime's threads may still fail past static destruction.
  static RepeatedLines* const repeats = new RepeatedLines;
  return *repeats;
}

// Envelopes are persistent (delivery mode 2) and carry no other property: a broker confirms a
// persistent message only once a durable queue has it on disk, and drops transient ones at every
// restart, so only both together make a confirmed envelope one that survives the broker.
common::BasicProperties persistent_envelope() {
  common::BasicProperties properties;
  properties.delivery_mode = 2;
  return properties;
}

void record_confirmed(SlotWork& work, common::Delivery delivery) {
  SlotPublishOutcome& outcome = work.outcome;
  ++outcome.published;
  if (delivery == common::Delivery::Returned) ++outcome.unroutable;
  parser_log()->debug("Published OTEL envelope for slot {}", work.slot);
  // The broker takes envelopes again: what the collapsed lines left out meanwhile.
  for (const auto& line : envelope_failures().take_left_out())
    parser_log()->error("Failed to publish OTEL envelope: {}", line);
}

void record_failed_attempt(SlotWork& work, const std::string& message) {
  ++work.outcome.failed_attempts;
  work.outcome.last_error = message;
  if (auto suffix = envelope_failures().admit(message))
    parser_log()->error("Failed to publish OTEL envelope for slot {}: {}{}", work.slot, message, *suffix);
}

// One attempt; an attempt that throws is a failed one. Only the task's own cancellation goes on.
asio::awaitable<Result<common::Delivery>> attempt_once(const std::string& body,
                                                       const PublishAttempt& attempt) {
  std::exception_ptr thrown;
  try {
    co_return co_await attempt(body);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (co_await cancelled()) std::rethrow_exception(thrown);
  co_return fail(fmt::format("the publish attempt threw: {}", thrown_text(thrown)));
}

// Attempts until the broker confirms, pausing between attempts.
asio::awaitable<void> publish_until_confirmed(SlotWork& work, const std::string& body) {
  Backoff pauses(work.retry.first_pause, work.retry.max_pause);
  for (;;) {
    auto published = co_await attempt_once(body, work.attempt);
    if (published) {
      record_confirmed(work, *published);
      co_return;
    }
    record_failed_attempt(work, published.error().message());
    auto wait = sleep_for(pauses.next());
    co_await std::move(wait);
  }
}

// A worker's own exception (not an attempt's, which is tried again): the envelope it held cannot
// be tried again here, so it is counted lost and the slot's publishing ends unconfirmed.
void record_worker_exception(SlotWork& work, const std::exception_ptr& thrown) {
  ++work.outcome.lost;
  const std::string message = fmt::format("a publishing worker threw: {}", thrown_text(thrown));
  work.outcome.last_error = message;
  parser_log()->error("Failed to publish OTEL envelope for slot {}: {}", work.slot, message);
}

// Takes envelopes in list order until none is left. An envelope is taken before it is serialised,
// so one whose handling throws is counted once and the worker goes on with the next.
asio::awaitable<void> publishing_worker(std::shared_ptr<SlotWork> work) {
  while (work->next < work->envelopes.size()) {
    auto envelope = std::exchange(work->envelopes[work->next++], {});
    std::exception_ptr thrown;
    try {
      const std::string body = common::to_json(envelope);
      envelope = {};
      auto published = publish_until_confirmed(*work, body);
      co_await std::move(published);
    } catch (...) {
      thrown = std::current_exception();
    }
    if (!thrown) continue;
    if (co_await cancelled()) std::rethrow_exception(thrown);
    record_worker_exception(*work, thrown);
  }
}

// Waits out the slot's delivery window, then says once what is still unconfirmed; runs until it
// is cancelled, when the slot's workers have ended.
asio::awaitable<void> watch_slot(std::shared_ptr<SlotWork> work) {
  asio::steady_timer timer(co_await asio::this_coro::executor, work->retry.delivery_window);
  co_await timer.async_wait(asio::use_awaitable);
  const SlotPublishOutcome& outcome = work->outcome;
  parser_log()->warn(
      "Slot {}: {} of {} envelopes are not confirmed by the broker after {:g} s; still trying. Last error: "
      "{}",
      work->slot, outcome.envelopes - outcome.published - outcome.lost, outcome.envelopes,
      std::chrono::duration<double>(work->retry.delivery_window).count(),
      outcome.last_error.value_or("none yet"));
  timer.expires_at(asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// The slot's workers with its watch beside them, on the strand this runs on: the watch ends when
// the workers return, however they end.
asio::awaitable<void> publish_and_watch(std::shared_ptr<SlotWork> work) {
  const std::size_t workers = std::min(max_publishes_in_flight, work->envelopes.size());
  auto worker = [work] { return publishing_worker(work); };
  auto counted = [work](std::exception_ptr thrown) { record_worker_exception(*work, thrown); };
  co_await until_either_ends(run_workers(workers, std::move(worker), std::move(counted)), watch_slot(work));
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

  // The workers' strand is made from this one, so the watch never runs beside a worker.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, publish_and_watch(work), asio::use_awaitable);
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
    // A failure gives two ERROR lines: the publisher's own, then the slot's with its text.
    return publisher.publish_message(body, persistent_envelope());
  };
  co_return co_await publish_envelopes_with(std::move(envelopes), std::move(attempt), slot, retry);
}

}  // namespace korbal::indexer
