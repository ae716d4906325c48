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

// The sending end; copies share it. A permit of the channel (room for one pair) is taken when the
// pair is sent and held until the parser takes it. Once the receiving end is gone every send drops
// its pair at once and says so, so that the sender stops rather than fetch into nothing.
class BlockSender {
 public:
  // One permit of the channel (room for one pair); giving it up unused frees it.
  class Permit {
   public:
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept;
    ~Permit();

   private:
    friend class BlockSender;
    explicit Permit(std::shared_ptr<detail::BlockChannelState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::BlockChannelState> state_;
  };

  // Waits until the channel has room and takes a permit; none once the receiving end is gone.
  boost::asio::awaitable<std::optional<Permit>> reserve() const;
  // Queues the pair in the room its permit holds; never waits. False when the receiving end is gone
  // (the pair is dropped).
  [[nodiscard]] bool send(Permit permit, BlockItem item) const;
  // Takes a permit, then queues the pair in its room; false when the receiving end is gone.
  boost::asio::awaitable<bool> send(BlockItem item) const;
  // Whether the receiving end is gone: nothing sent any more reaches anyone.
  bool closed() const;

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
  // The next pair, or none once every sending end is gone. A cancelled receive ends the channel
  // for both sides: its senders find it closed instead of waiting for room for ever. A receive
  // still waiting when this end is destroyed ends with none, and uses nothing of this end.
  boost::asio::awaitable<std::optional<BlockItem>> receive();

 private:
  friend std::pair<BlockSender, BlockReceiver> make_block_channel(boost::asio::any_io_executor, std::size_t);
  explicit BlockReceiver(std::shared_ptr<detail::BlockChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::BlockChannelState> state_;
};

// A first-in first-out channel of (slot, block) pairs with `capacity` permits. The bytes of the
// blocks are bounded by the block budget (korbal_rpc_client/block_budget.hpp), which every block
// draws on from its fetch until the parser frees it: the blocks in fetches, in this channel and in
// the parser hold at most its 512 MiB at once, whatever their size (a single block larger than
// the budget is fetched alone). The count of places only bounds the pairs of small blocks.
inline constexpr std::size_t block_channel_capacity = 128;
std::pair<BlockSender, BlockReceiver> make_block_channel(boost::asio::any_io_executor executor,
                                                         std::size_t capacity = block_channel_capacity);

}  // namespace korbal::indexer
