#include "pipeline/rpc_poller.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "korbal_base/backoff.hpp"
#include "korbal_base/log.hpp"
#include "korbal_base/repeated_lines.hpp"
#include "korbal_base/sleep.hpp"
#include "korbal_base/task_scope.hpp"
#include "korbal_base/thrown.hpp"

namespace korbal::indexer {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = korbal::log::target("korbal_program_indexer::rpc_poller");
  return logger;
}

// What every fetch of the poller shares: the clients, the channel's sending end, the records.
struct FetchContext {
  common::KorbalRpcPool pool;
  BlockSender sender;
  sdk::CommitmentConfig commitment;
  PollerRecords records;
  PollerSettings settings;
};

// A block read of the pool; one that throws is a failed read.
asio::awaitable<Result<sdk::UiConfirmedBlock>> guarded(asio::awaitable<Result<sdk::UiConfirmedBlock>> read,
                                                       std::uint64_t slot) {
  std::string what = fmt::format("The block fetch of slot {}", slot);
  auto read_or_failure = failure_if_thrown(std::move(read), std::move(what), *log());
  co_return co_await std::move(read_or_failure);
}

// The repeats of one fetch failure across all slots are collapsed: an outage of the endpoints
// fails every fetch in flight with the same few errors.
RepeatedLines& fetch_failures() {
  // Never destroyed: fetches on the runtime's threads may still fail past static destruction.
  static RepeatedLines* const repeats = new RepeatedLines;
  return *repeats;
}

// The receiving end is gone (the parser task ended): fetching on would fetch into nothing.
[[noreturn]] void channel_closed() {
  throw std::runtime_error("the block channel is closed: the parser task is gone");
}

// One slot: the first endpoint, then rounds over every endpoint with growing pauses until one
// brings the block; the pair goes into the channel once it has room. A channel closed meanwhile
// fails the fetch, and so the poller.
asio::awaitable<void> fetch_slot(std::shared_ptr<const FetchContext> context, std::uint64_t slot) {
  const BlockFetchRetry& retry = context->settings.block_retry;
  log()->trace("Fetching the block of slot {}", slot);
  auto first = guarded(context->pool.get_block(slot, context->commitment), slot);
  auto block = co_await std::move(first);
  Backoff pauses(retry.first, retry.ceiling);
  for (unsigned round = 0; !block; ++round) {
    const auto pause = pauses.next();
    if (round > 0) {
      // The whole error: a refused reply says why.
      const std::string message = block.error().debug();
      if (auto suffix = fetch_failures().admit(message))
        log()->warn(
            "Failed to fetch the block of slot {} from every endpoint (round {}), trying again in {} ms: "
            "{}{}",
            slot, round, pause.count(), message, *suffix);
    }
    auto wait = sleep_for(pause);
    co_await std::move(wait);
    // A round: every endpoint at once, the first block wins.
    auto again = guarded(context->pool.get_block_from_any(slot, context->commitment), slot);
    block = co_await std::move(again);
  }
  // The endpoints serve again: what the collapsed lines left out meanwhile.
  for (const auto& line : fetch_failures().take_left_out())
    log()->warn("Failed to fetch a block from every endpoint: {}", line);
  log()->trace("Fetched the block of slot {}", slot);
  auto sent = context->sender.send(BlockItem{slot, std::move(*block)});
  if (!co_await std::move(sent)) channel_closed();
}

// Starts a fetch for every slot of `slots`, in order, each as a child of `fetches` once a permit
// of the scope is free (its reply then waits for its charge on the block budget); returns when the
// last one has started.
asio::awaitable<void> start_fetches(const std::shared_ptr<const FetchContext>& context, TaskScope& fetches,
                                    const std::vector<std::uint64_t>& slots) {
  for (std::uint64_t slot : slots) {
    auto permit = co_await fetches.acquire();
    fetches.spawn(std::move(permit), fmt::format("block fetch of slot {}", slot), fetch_slot(context, slot));
  }
}

// Records the listed slots "Pending", trying again until it succeeds: a slot is fetched only
// once a restart would come back for it.
asio::awaitable<void> record_pending(const FetchContext& context, const std::vector<std::uint64_t>& slots) {
  auto write = [&] { return context.records.pending(slots); };
  auto warn = [&](const Error& e) {
    log()->warn("Failed to record slots {}-{} ({} slots) as pending, trying again before fetching them: {}",
                slots.front(), slots.back(), slots.size(), e.message());
  };
  auto written = write_until_done(write, warn, context.settings.row_retry);
  co_await std::move(written);
}

// The poller's own work: the slots to revisit, then every listing after the cursor, each slot
// fetched as a child of `fetches`. Runs until the poller is cancelled or fails.
asio::awaitable<void> list_and_fetch(std::shared_ptr<const FetchContext> context, TaskScope& fetches,
                                     std::uint64_t start_slot, std::vector<std::uint64_t> revisit) {
  const sdk::CommitmentConfig level = context->commitment;
  if (!revisit.empty()) {
    auto started = start_fetches(context, fetches, revisit);
    co_await std::move(started);
  }
  std::uint64_t cursor = start_slot;
  bool reconnected = false;
  for (;;) {
    // A fetch that failed ends the poller at its next listing, also when no slot is listed.
    if (fetches.failed()) {
      auto ended = fetches.wait();
      co_await std::move(ended);
    }
    auto listing = context->pool.get_blocks_with_limit_with_commitment(cursor + 1, slots_per_listing, level);
    auto guarded = failure_if_thrown(std::move(listing), std::string("The slot listing"), *log());
    auto listed = co_await std::move(guarded);
    if (!listed) {
      log()->warn("Failed to get blocks list from RPC ({}). Reconnecting...", listed.error().message());
      auto wait = sleep_for(context->settings.failed_listing_pause);
      co_await std::move(wait);
      reconnected = true;
      log()->info("Reconnected to one of the RPCs");
      continue;
    }
    const std::vector<std::uint64_t>& slots = *listed;
    if (slots.empty()) {
      auto wait = sleep_for(context->settings.empty_listing_pause);
      co_await std::move(wait);
      continue;
    }
    const std::uint64_t first = slots.front(), last = slots.back();
    if (reconnected) {
      log()->info("RPC reconnected; resuming with slots {}-{} ({} slots)", first, last, slots.size());
      reconnected = false;
    }
    log()->debug("Fetching blocks range: [{}-{}] ({} slots)", first, last, slots.size());
    auto recorded = record_pending(*context, slots);
    co_await std::move(recorded);
    auto started = start_fetches(context, fetches, slots);
    co_await std::move(started);
    cursor = last;
  }
}

}  // namespace

PollerRecords service_poller_records(SqlitePool sqlite_pool, std::string db_commitment) {
  PollerRecords records;
  records.pending = [sqlite_pool, db_commitment](std::span<const std::uint64_t> slots) {
    return record_pending_slots(sqlite_pool, slots, db_commitment);
  };
  return records;
}

asio::awaitable<void> poll_blocks_with_channel(common::KorbalRpcPool pool, std::uint64_t start_slot,
                                               std::vector<std::uint64_t> revisit, BlockSender sender,
                                               std::optional<sdk::CommitmentConfig> commitment,
                                               PollerRecords records, PollerSettings settings) {
  const sdk::CommitmentConfig level =
      commitment.value_or(sdk::CommitmentConfig{sdk::CommitmentLevel::Finalized});
  auto context = std::make_shared<const FetchContext>(
      FetchContext{std::move(pool), std::move(sender), level, std::move(records), std::move(settings)});
  log()->info("Starting from slot {}", start_slot);
  // One scope over every listing: a slot that keeps failing holds one permit, not the listings
  // after it. A fetch that throws fails the poller.
  TaskScope fetches(co_await asio::this_coro::executor, "poller", fetches_in_flight);
  auto listing = list_and_fetch(context, fetches, start_slot, std::move(revisit));
  co_await scoped(fetches, std::move(listing));
}

}  // namespace korbal::indexer
