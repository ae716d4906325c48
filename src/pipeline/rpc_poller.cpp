#include "korbal_indexer/rpc_poller.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korbal_base/log.hpp"

namespace korbal::indexer {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

// Items travel in `items`; `permits` holds one token per free place, so a sender waits for a
// token before it queues. The end of the senders is an empty item, for which `items` keeps one
// place beyond the capacity.
struct BlockChannelState {
  BlockChannelState(asio::any_io_executor executor, std::size_t capacity)
      : items(executor, capacity + 1), permits(executor, capacity) {
    for (std::size_t i = 0; i < capacity; ++i) permits.try_send(error_code{});
  }
  asio::experimental::concurrent_channel<void(error_code, std::optional<BlockItem>)> items;
  asio::experimental::concurrent_channel<void(error_code)> permits;
};

struct SenderToken {
  explicit SenderToken(std::shared_ptr<BlockChannelState> s) : state(std::move(s)) {}
  ~SenderToken() { state->items.try_send(error_code{}, std::nullopt); }
  std::shared_ptr<BlockChannelState> state;
};

}  // namespace detail

std::pair<BlockSender, BlockReceiver> make_block_channel(asio::any_io_executor executor,
                                                         std::size_t capacity) {
  auto state = std::make_shared<detail::BlockChannelState>(std::move(executor), capacity);
  return {BlockSender(std::make_shared<detail::SenderToken>(state)), BlockReceiver(state)};
}

asio::awaitable<void> BlockSender::send(BlockItem item) const {
  auto state = token_->state;
  auto [ec] = co_await state->permits.async_receive(asio::as_tuple(asio::use_awaitable));
  // A closed channel means the receiving end is gone: the pair is dropped.
  if (ec) co_return;
  state->items.try_send(error_code{}, std::optional<BlockItem>(std::move(item)));
}

BlockReceiver::~BlockReceiver() {
  if (!state_) return;
  state_->permits.close();
  state_->items.close();
}

asio::awaitable<std::optional<BlockItem>> BlockReceiver::receive() {
  auto [ec, item] = co_await state_->items.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !item) co_return std::nullopt;
  state_->permits.try_send(error_code{});
  co_return std::move(item);
}

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = korbal::log::target("korbal_program_indexer::rpc_poller");
  return logger;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// One slot: the first endpoint, then rounds over every endpoint with the given pauses before
// them; the pair goes into the channel, or the slot is given up with an ERROR line.
asio::awaitable<void> fetch_slot(common::KorbalRpcPool pool, BlockSender sender, std::uint64_t slot,
                                 sdk::CommitmentConfig commitment,
                                 std::vector<std::chrono::milliseconds> pauses) {
  auto block = co_await pool.get_block(slot, commitment);
  for (std::size_t round = 0; !block && round < pauses.size(); ++round) {
    co_await pause(pauses[round]);
    for (std::size_t endpoint = 0; endpoint < pool.endpoint_count(); ++endpoint) {
      block = co_await pool.get_block_from(endpoint, slot, commitment);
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

// Fetches every listed slot with at most `fetches_in_flight` fetches running; returns when all
// have ended.
asio::awaitable<void> fetch_batch(const common::KorbalRpcPool& pool, const std::vector<std::uint64_t>& slots,
                                  const BlockSender& sender, sdk::CommitmentConfig commitment,
                                  const PollerSettings& settings) {
  auto executor = co_await asio::this_coro::executor;
  auto ended =
      std::make_shared<asio::experimental::concurrent_channel<void(error_code)>>(executor, fetches_in_flight);
  std::size_t running = 0;
  for (std::size_t next = 0; next < slots.size() || running > 0;) {
    if (next < slots.size() && running < fetches_in_flight) {
      auto fetch = fetch_slot(pool, sender, slots[next], commitment, settings.block_retry_pauses);
      asio::co_spawn(executor, std::move(fetch),
                     [ended](std::exception_ptr) { ended->try_send(error_code{}); });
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
    auto listed = co_await pool.get_blocks_with_limit_with_commitment(cursor + 1, slots_per_listing, level);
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
