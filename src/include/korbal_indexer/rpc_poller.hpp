#pragma once
// The block poller: follows the chain forward from the start slot, lists the slots that have
// blocks after its cursor, fetches those blocks with a bounded window of fetches in flight and
// hands each (slot, block) pair to the parser through the block channel.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "korbal_common/korbal_rpc_pool.hpp"
#include "korbal_sdk/block.hpp"
#include "korbal_sdk/commitment_config.hpp"

namespace korbal::indexer {

using BlockItem = std::pair<std::uint64_t, sdk::UiConfirmedBlock>;

namespace detail {
struct BlockChannelState;
struct SenderToken;
}  // namespace detail

// The sending end; copies share it. A send waits while the channel is full; once the receiving
// end is gone every send drops its pair at once.
class BlockSender {
 public:
  boost::asio::awaitable<void> send(BlockItem item) const;

 private:
  friend std::pair<BlockSender, class BlockReceiver> make_block_channel(boost::asio::any_io_executor,
                                                                        std::size_t);
  explicit BlockSender(std::shared_ptr<detail::SenderToken> token) : token_(std::move(token)) {}
  std::shared_ptr<detail::SenderToken> token_;
};

// The single receiving end. Dropping it makes every later send fail.
class BlockReceiver {
 public:
  BlockReceiver(BlockReceiver&&) noexcept = default;
  BlockReceiver& operator=(BlockReceiver&&) noexcept = default;
  ~BlockReceiver();
  // The next pair, or none once every sending end is gone.
  boost::asio::awaitable<std::optional<BlockItem>> receive();

 private:
  friend std::pair<BlockSender, BlockReceiver> make_block_channel(boost::asio::any_io_executor, std::size_t);
  explicit BlockReceiver(std::shared_ptr<detail::BlockChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::BlockChannelState> state_;
};

// A first-in first-out channel of (slot, block) pairs holding at most `capacity` pairs: a
// catching-up poller must not queue more multi-megabyte blocks than the parser can take.
inline constexpr std::size_t block_channel_capacity = 128;
std::pair<BlockSender, BlockReceiver> make_block_channel(boost::asio::any_io_executor executor,
                                                         std::size_t capacity = block_channel_capacity);

inline constexpr std::size_t slots_per_listing = 10000;
inline constexpr std::size_t fetches_in_flight = 256;

struct PollerSettings {
  std::chrono::milliseconds failed_listing_pause{100};
  std::chrono::milliseconds empty_listing_pause{50};
  // A failed block fetch is tried again after each pause in turn, on every endpoint in order;
  // when the last round has failed too, the slot is given up.
  std::vector<std::chrono::milliseconds> block_retry_pauses{std::chrono::milliseconds(500),
                                                            std::chrono::seconds(1), std::chrono::seconds(2)};
};

// Runs until the process ends. The first listing starts at start_slot + 1; an absent commitment
// means finalized.
boost::asio::awaitable<void> poll_blocks_with_channel(common::KorbalRpcPool pool, std::uint64_t start_slot,
                                                      BlockSender sender,
                                                      std::optional<sdk::CommitmentConfig> commitment,
                                                      PollerSettings settings = {});

}  // namespace korbal::indexer
