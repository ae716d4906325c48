#pragma once
// The block channel: carries fetched (slot, block) pairs from the poller to the parser task, in
// the order they were sent, with room for a bounded number of pairs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "korbal_sdk/block.hpp"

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
  // Closes the channel this end received from before taking the other's.
  BlockReceiver& operator=(BlockReceiver&& other) noexcept;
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

}  // namespace korbal::indexer
