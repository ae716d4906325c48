#include "pipeline/rpc_poller.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "korbal_base/backoff.hpp"
#include "korbal_base/log.hpp"
#include "korbal_base/repeated_lines.hpp"
#include "korbal_base/side_by_side.hpp"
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

// What every fetch of the poller shares: the clients, the channel's sending end, the records and
// the retry lane.
struct FetchContext {
  common::KorbalRpcPool pool;
  BlockSender sender;
  sdk::CommitmentConfig commitment;
  PollerRecords records;
  PollerSettings settings;
  std::shared_ptr<RetryLane> lane;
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

// Hands the fetched pair on once the channel has room; a channel closed meanwhile fails the fetch,
// and so the poller.
asio::awaitable<void> send_block(const FetchContext& context, std::uint64_t slot,
                                 sdk::UiConfirmedBlock block) {
  // The endpoints serve again: what the collapsed lines left out meanwhile.
  for (const auto& line : fetch_failures().take_left_out())
    log()->warn("Failed to fetch a block from every endpoint: {}", line);
  log()->trace("Fetched the block of slot {}", slot);
  auto sent = context.sender.send(BlockItem{slot, std::move(block)});
  if (!co_await std::move(sent)) channel_closed();
}

// One slot in the window: the pool's first choice (the first endpoint while it delivers), then
// rounds over every endpoint with growing pauses
// until one brings the block; a slot still refused after its window rounds steps aside into the
// retry lane, its row left "Pending".
asio::awaitable<void> fetch_slot(std::shared_ptr<const FetchContext> context, std::uint64_t slot) {
  if (context->sender.closed()) channel_closed();
  const BlockFetchRetry& retry = context->settings.block_retry;
  const RetryLaneSettings& aside = context->lane->settings();
  log()->trace("Fetching the block of slot {}", slot);
  const auto started = std::chrono::steady_clock::now();
  auto first = guarded(context->pool.get_block(slot, context->commitment), slot);
  auto block = co_await std::move(first);
  Backoff pauses(retry.first, retry.ceiling);
  for (unsigned round = 0; !block; ++round) {
    // The whole error: a refused reply says why.
    const std::string message = block.error().debug();
    if (round >= aside.window_rounds) {
      const auto tried = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
      if (context->lane->set_aside(slot, SetAsideCause::Fetch, message).first)
        log()->warn(
            "Slot {} steps aside after {} rounds over every endpoint in {:.1f} s: its block is fetched again "
            "in the retry lane while later slots go on, its row stays Pending. Last error: {}",
            slot, round, tried.count(), message);
      co_return;
    }
    const auto pause = pauses.next();
    if (round > 0) {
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
  context->lane->window_fetched();
  auto sent = send_block(*context, slot, std::move(*block));
  co_await std::move(sent);
}

// One slot of the retry lane: one round over every endpoint. A failed round leaves the slot in the
// lane for its next pause.
asio::awaitable<void> lane_fetch(std::shared_ptr<const FetchContext> context, std::uint64_t slot) {
  if (context->sender.closed()) channel_closed();
  auto round = guarded(context->pool.get_block_from_any(slot, context->commitment), slot);
  auto block = co_await std::move(round);
  if (!block) {
    const std::string message = block.error().debug();
    if (auto suffix = fetch_failures().admit(message))
      log()->warn(
          "Failed to fetch the set-aside block of slot {} from every endpoint, trying again later: {}{}",
          slot, message, *suffix);
    context->lane->fetch_failed(slot, message);
    co_return;
  }
  context->lane->fetched(slot);
  auto sent = send_block(*context, slot, std::move(*block));
  co_await std::move(sent);
}

// Starts the fetch of `slot` as a child of `fetches` once a permit of the scope is free (its reply
// then waits for its charge on the block budget). No fetch starts for a closed channel.
asio::awaitable<void> start_fetch(const std::shared_ptr<const FetchContext>& context, TaskScope& fetches,
                                  std::uint64_t slot) {
  if (context->sender.closed()) channel_closed();
  auto permit = co_await fetches.acquire();
  if (context->sender.closed()) channel_closed();
  fetches.spawn(std::move(permit), fmt::format("block fetch of slot {}", slot), fetch_slot(context, slot));
}

// Starts the fetches of the slots the lane hands to the window (an earlier run's "Pending" slots,
// the refused ones once the endpoints serve again).
asio::awaitable<void> start_handed_back(const std::shared_ptr<const FetchContext>& context,
                                        TaskScope& fetches) {
  for (std::uint64_t slot : context->lane->take_for_window()) {
    auto started = start_fetch(context, fetches, slot);
    co_await std::move(started);
  }
}

// Starts a fetch for every slot of `slots`, in order, the slots handed back by the lane first
// whenever there are any; returns when the last one has started.
asio::awaitable<void> start_fetches(const std::shared_ptr<const FetchContext>& context, TaskScope& fetches,
                                    const std::vector<std::uint64_t>& slots) {
  for (std::uint64_t slot : slots) {
    auto handed_back = start_handed_back(context, fetches);
    co_await std::move(handed_back);
    auto started = start_fetch(context, fetches, slot);
    co_await std::move(started);
  }
}

// The retry lane's fetches, a few at a time as children of `lane_fetches`, each slot once its own
// pause is over; while any slot waits, a line now and then says how many, the oldest and since
// when. Runs until the poller is cancelled or fails.
asio::awaitable<void> serve_lane(std::shared_ptr<const FetchContext> context, TaskScope& lane_fetches) {
  RetryLane& lane = *context->lane;
  auto reported = std::chrono::steady_clock::now();
  for (;;) {
    auto permit = co_await lane_fetches.acquire();
    std::optional<std::uint64_t> slot;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now - reported >= lane.settings().report_every) {
        reported = now;
        if (auto waiting = lane.waiting())
          log()->warn("{} slots wait in the retry lane, their rows Pending; the oldest, slot {}, for {} s",
                      waiting->count, waiting->oldest,
                      std::chrono::duration_cast<std::chrono::seconds>(now - waiting->since).count());
      }
      slot = lane.take_due(now);
      if (slot) break;
      auto wait = sleep_for(lane.settings().poll);
      co_await std::move(wait);
    }
    lane_fetches.spawn(std::move(permit), fmt::format("retry lane fetch of slot {}", *slot),
                       lane_fetch(context, *slot));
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

// The poller's own work: every listing after the cursor, each slot fetched as a child of
// `fetches`, and before each listing and each slot the slots the lane hands to the window (the
// slots to revisit, handed to it here, come first). Runs until the poller is cancelled or fails.
asio::awaitable<void> list_and_fetch(std::shared_ptr<const FetchContext> context, TaskScope& fetches,
                                     std::uint64_t start_slot, std::vector<std::uint64_t> revisit) {
  const sdk::CommitmentConfig level = context->commitment;
  context->lane->hand_to_window(revisit);
  std::uint64_t cursor = start_slot;
  bool reconnected = false;
  for (;;) {
    // A fetch that failed ends the poller at its next listing, also when no slot is listed.
    if (fetches.failed()) {
      auto ended = fetches.wait();
      co_await std::move(ended);
    }
    auto handed_back = start_handed_back(context, fetches);
    co_await std::move(handed_back);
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
                                               PollerRecords records, PollerSettings settings,
                                               std::shared_ptr<RetryLane> lane) {
  const sdk::CommitmentConfig level =
      commitment.value_or(sdk::CommitmentConfig{sdk::CommitmentLevel::Finalized});
  if (!lane) lane = std::make_shared<RetryLane>();
  auto context = std::make_shared<const FetchContext>(FetchContext{
      std::move(pool), std::move(sender), level, std::move(records), std::move(settings), std::move(lane)});
  log()->info("Starting from slot {}", start_slot);
  // The window over every listing, and the retry lane beside it: a slot that keeps failing holds
  // neither the listings after it nor the window. A fetch that throws fails the poller.
  const auto executor = co_await asio::this_coro::executor;
  TaskScope fetches(executor, "poller", fetches_in_flight);
  TaskScope lane_fetches(executor, "retry lane", context->lane->settings().width);
  auto both = until_either_ends(list_and_fetch(context, fetches, start_slot, std::move(revisit)),
                                serve_lane(context, lane_fetches));
  co_await scoped(fetches, scoped(lane_fetches, std::move(both)));
}

}  // namespace korbal::indexer
