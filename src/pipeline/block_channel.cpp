#include "pipeline/block_channel.hpp"

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korbal::indexer {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

// Items travel in `items`; `permits` holds one token per permit not taken, so a sender waits for a
// token before it queues. The end of the senders is an empty item, for which `items` keeps one
// permit beyond the capacity.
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

BlockSender::Permit& BlockSender::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (state_) state_->permits.try_send(error_code{});
    state_ = std::move(other.state_);
  }
  return *this;
}

BlockSender::Permit::~Permit() {
  if (state_) state_->permits.try_send(error_code{});
}

asio::awaitable<std::optional<BlockSender::Permit>> BlockSender::reserve() const {
  auto state = token_->state;
  auto [ec] = co_await state->permits.async_receive(asio::as_tuple(asio::use_awaitable));
  // A closed channel means the receiving end is gone.
  if (ec) co_return std::nullopt;
  co_return Permit(std::move(state));
}

bool BlockSender::send(Permit permit, BlockItem item) const {
  // The permit travels with the pair: the receiver gives it back when it takes the pair. A closed
  // channel refuses the pair (and the permit goes with it: nobody takes one any more).
  permit.state_.reset();
  return token_->state->items.try_send(error_code{}, std::optional<BlockItem>(std::move(item)));
}

asio::awaitable<bool> BlockSender::send(BlockItem item) const {
  auto permit = co_await reserve();
  if (!permit) co_return false;
  co_return send(std::move(*permit), std::move(item));
}

bool BlockSender::closed() const {
  return !token_->state->permits.is_open();
}

namespace {
void close(detail::BlockChannelState& state) {
  state.permits.close();
  state.items.close();
}
}  // namespace

BlockReceiver& BlockReceiver::operator=(BlockReceiver&& other) noexcept {
  if (this != &other) {
    if (state_) close(*state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

BlockReceiver::~BlockReceiver() {
  if (state_) close(*state_);
}

asio::awaitable<std::optional<BlockItem>> BlockReceiver::receive() {
  // The coroutine holds the channel's shared state, not this end, which may be gone before the
  // wait ends (destroying the end closes the channel, and that ends the wait).
  auto state = state_;
  // A pair already waiting is taken at once: a wait would go through the runtime's queue, which
  // is long when the runtime is busy, and the parser takes its blocks one after the other.
  error_code ec;
  std::optional<BlockItem> item;
  const bool ready = state->items.try_receive([&](error_code e, std::optional<BlockItem> taken) {
    ec = e;
    item = std::move(taken);
  });
  if (!ready) std::tie(ec, item) = co_await state->items.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Cancelled: nobody takes pairs any more, so senders must not wait for room.
    close(*state);
    co_return std::nullopt;
  }
  if (!item) {
    // Past the end every later receive ends at once too.
    state->items.close();
    co_return std::nullopt;
  }
  state->permits.try_send(error_code{});
  co_return std::move(item);
}

}  // namespace korbal::indexer
