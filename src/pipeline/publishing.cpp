#include "korbal_indexer/publishing.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korbal_base/log.hpp"

namespace korbal::indexer {

namespace asio = boost::asio;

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

// Attempts until the broker confirms or the delivery window closes; the last attempt's result.
asio::awaitable<Result<void>> publish_within_window(const std::string& body, const PublishAttempt& attempt,
                                                    const PublishRetry& retry) {
  using Clock = std::chrono::steady_clock;
  const auto first = Clock::now();
  auto pause = retry.first_pause;
  for (;;) {
    auto published = co_await attempt(body);
    if (published) co_return published;
    if (Clock::now() - first + pause > retry.delivery_window) co_return published;
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
    pause = std::min(pause * 2, retry.max_pause);
  }
}

// Takes envelopes in list order until none is left; each result is logged as it comes.
asio::awaitable<void> publishing_worker(std::shared_ptr<SlotWork> work) {
  while (work->next < work->envelopes.size()) {
    common::GenericOtelEventPayload envelope = std::move(work->envelopes[work->next++]);
    std::string body = common::to_json(envelope);
    auto published = co_await publish_within_window(body, work->attempt, work->retry);
    if (published) {
      ++work->outcome.published;
      parser_log()->debug("Published OTEL envelope for slot {}", work->slot);
    } else {
      ++work->outcome.failed;
      work->outcome.last_error = published.error().message();
      parser_log()->error("Failed to publish OTEL envelope for slot {}: {}", work->slot,
                          published.error().message());
    }
  }
}

// Starts the workers and waits for them, on the strand they run on. The group is launched and
// completed on one strand: a group whose workers could all end on other threads while it is still
// being launched would be completed, and its frame freed, under the launch.
asio::awaitable<void> run_workers(std::shared_ptr<SlotWork> work, std::size_t workers) {
  const auto strand = co_await asio::this_coro::executor;
  using Spawned = decltype(asio::co_spawn(strand, publishing_worker(work), asio::deferred));
  std::vector<Spawned> spawned;
  spawned.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i)
    spawned.push_back(asio::co_spawn(strand, publishing_worker(work), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(spawned));
  auto all_done = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  co_await std::move(all_done);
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

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const std::size_t workers = std::min(kMaxPublishesInFlight, work->envelopes.size());
  auto all_done = asio::co_spawn(strand, run_workers(work, workers), asio::use_awaitable);
  co_await std::move(all_done);
  co_return work->outcome;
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
