#include "korbal_indexer/rpc_poller.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

using EndSignal = asio::experimental::concurrent_channel<void(error_code)>;

// Signals the batch when the fetch that holds it as a parameter ends: its coroutine frame owns
// it, so the signal comes however the fetch ends, also when it never started.
struct SignalOnEnd {
  explicit SignalOnEnd(std::shared_ptr<EndSignal> s) : signal(std::move(s)) {}
  SignalOnEnd(SignalOnEnd&& other) noexcept = default;
  ~SignalOnEnd() {
    if (signal) signal->try_send(error_code{});
  }
  std::shared_ptr<EndSignal> signal;
};

asio::awaitable<void> fetch_slot_signalled(common::KorbalRpcPool pool, BlockSender sender, std::uint64_t slot,
                                           sdk::CommitmentConfig commitment,
                                           std::vector<std::chrono::milliseconds> pauses, SignalOnEnd) {
  co_await fetch_slot(std::move(pool), std::move(sender), slot, commitment, std::move(pauses));
}

// Fetches every listed slot with at most `fetches_in_flight` fetches running, each a task of the
// runtime; returns when all have ended.
asio::awaitable<void> fetch_batch(const common::KorbalRpcPool& pool, const std::vector<std::uint64_t>& slots,
                                  const BlockSender& sender, sdk::CommitmentConfig commitment,
                                  const PollerSettings& settings) {
  auto executor = co_await asio::this_coro::executor;
  auto ended = std::make_shared<EndSignal>(executor, fetches_in_flight);
  std::size_t running = 0;
  for (std::size_t next = 0; next < slots.size() || running > 0;) {
    if (next < slots.size() && running < fetches_in_flight) {
      auto fetch = fetch_slot_signalled(pool, sender, slots[next], commitment, settings.block_retry_pauses,
                                        SignalOnEnd(ended));
      korbal::spawn(executor, std::move(fetch), fmt::format("block fetch of slot {}", slots[next]));
      ++next;
      ++running;
      continue;
    }
    auto [ec] = co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    --running;
  }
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
