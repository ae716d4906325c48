#include "korbal_indexer/rpc_poller.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korbal_base/in_flight.hpp"
#include "korbal_base/log.hpp"
#include "korbal_base/task.hpp"
#include "korbal_base/thrown.hpp"

namespace korbal::indexer {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = korbal::log::target("korbal_program_indexer::rpc_poller");
  return logger;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<Result<sdk::UiConfirmedBlock>> fetch_block(const common::KorbalRpcPool& pool,
                                                           std::optional<std::size_t> endpoint,
                                                           std::uint64_t slot,
                                                           sdk::CommitmentConfig commitment) {
  auto read = endpoint ? pool.get_block_from(*endpoint, slot, commitment) : pool.get_block(slot, commitment);
  co_return co_await failure_if_thrown(std::move(read), fmt::format("The block fetch of slot {}", slot),
                                       *log());
}

// One slot: the first endpoint, then rounds over every endpoint with the given pauses before
// them; the pair goes into the channel, or the slot is given up with an ERROR line.
asio::awaitable<void> fetch_slot(common::KorbalRpcPool pool, BlockSender sender, std::uint64_t slot,
                                 sdk::CommitmentConfig commitment,
                                 std::vector<std::chrono::milliseconds> pauses) {
  auto block = co_await fetch_block(pool, std::nullopt, slot, commitment);
  for (std::size_t round = 0; !block && round < pauses.size(); ++round) {
    co_await pause(pauses[round]);
    for (std::size_t endpoint = 0; endpoint < pool.endpoint_count(); ++endpoint) {
      block = co_await fetch_block(pool, endpoint, slot, commitment);
      if (block) break;
    }
  }
  if (!block) {
    log()->error("Giving up on slot {}: every block fetch failed, the last with: {}", slot,
                 block.error().message());
    co_return;
  }
  BlockItem item{slot, std::move(*block)};
  co_await sender.send(std::move(item));
}

asio::awaitable<void> fetch_slot_in_place(common::KorbalRpcPool pool, BlockSender sender, std::uint64_t slot,
                                          sdk::CommitmentConfig commitment,
                                          std::vector<std::chrono::milliseconds> pauses,
                                          InFlightLimit::Place) {
  co_await fetch_slot(std::move(pool), std::move(sender), slot, commitment, std::move(pauses));
}

// Fetches every listed slot with at most `fetches_in_flight` fetches running, each a task of the
// runtime; returns when all have ended.
asio::awaitable<void> fetch_batch(const common::KorbalRpcPool& pool, const std::vector<std::uint64_t>& slots,
                                  const BlockSender& sender, sdk::CommitmentConfig commitment,
                                  const PollerSettings& settings) {
  auto executor = co_await asio::this_coro::executor;
  InFlightLimit window(executor, fetches_in_flight);
  for (std::uint64_t slot : slots) {
    auto place = co_await window.take();
    auto fetch =
        fetch_slot_in_place(pool, sender, slot, commitment, settings.block_retry_pauses, std::move(place));
    korbal::spawn(executor, std::move(fetch), fmt::format("block fetch of slot {}", slot));
  }
  co_await window.drain();
}

}  // namespace

asio::awaitable<void> poll_blocks_with_channel(common::KorbalRpcPool pool, std::uint64_t start_slot,
                                               BlockSender sender,
                                               std::optional<sdk::CommitmentConfig> commitment,
                                               PollerSettings settings) {
  const sdk::CommitmentConfig level =
      commitment.value_or(sdk::CommitmentConfig{sdk::CommitmentLevel::Finalized});
  log()->info("Starting from slot {}", start_slot);
  std::uint64_t cursor = start_slot;
  bool reconnected = false;
  for (;;) {
    auto listing = pool.get_blocks_with_limit_with_commitment(cursor + 1, slots_per_listing, level);
    auto listed = co_await failure_if_thrown(std::move(listing), std::string("The slot listing"), *log());
    if (!listed) {
      log()->warn("Failed to get blocks list from RPC ({}). Reconnecting...", listed.error().message());
      co_await pause(settings.failed_listing_pause);
      reconnected = true;
      log()->info("Reconnected to one of the RPCs");
      continue;
    }
    const std::vector<std::uint64_t>& slots = *listed;
    if (slots.empty()) {
      co_await pause(settings.empty_listing_pause);
      continue;
    }
    const std::uint64_t first = slots.front(), last = slots.back();
    if (reconnected) {
      log()->info("RPC reconnected; resuming with slots {}-{} ({} slots)", first, last, slots.size());
      reconnected = false;
    }
    log()->debug("Fetching blocks range: [{}-{}] ({} slots)", first, last, slots.size());
    co_await fetch_batch(pool, slots, sender, level, settings);
    cursor = last;
  }
}

}  // namespace korbal::indexer
