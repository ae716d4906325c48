/*
 * Caps how many places are held at once and lets a caller wait until none is. The count under the
 * mutex decides; the channel only wakes waiters to look at it again. Each place shares the state
 * and, when destroyed, lowers the count before it signals, so a woken waiter sees the freed room.
 */
#include "korbal_base/in_flight.hpp"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korbal {

namespace detail {

// `freed` carries one signal per freed place; a waiter rechecks the count after each, so a
// signal sent between its check and its wait is never missed.
struct InFlightState {
  InFlightState(asio::any_io_executor executor, std::size_t l) : limit(l), freed(executor, l) {}
  const std::size_t limit;
  mutable std::mutex mutex;
  std::size_t taken = 0;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> freed;

  bool try_take() {
    std::lock_guard lock(mutex);
    if (taken >= limit) return false;
    ++taken;
    return true;
  }
  bool empty() const {
    std::lock_guard lock(mutex);
    return taken == 0;
  }
};

}  // namespace detail

InFlightLimit::Place::~Place() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->taken;
  }
  state_->freed.try_send(boost::system::error_code{});
}

// A limit of 0 becomes 1, since with 0 no place could ever be taken.
InFlightLimit::InFlightLimit(asio::any_io_executor executor, std::size_t limit)
    : state_(std::make_shared<detail::InFlightState>(std::move(executor), limit == 0 ? 1 : limit)) {}

asio::awaitable<InFlightLimit::Place> InFlightLimit::take() {
  for (;;) {
    if (state_->try_take()) co_return Place(state_);
    // A signal may be left over from a place that was since retaken without waiting, so waking
    // promises nothing and the loop tries again.
    auto [ec] = co_await state_->freed.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

asio::awaitable<void> InFlightLimit::drain() {
  while (!state_->empty()) {
    auto [ec] = co_await state_->freed.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

std::size_t InFlightLimit::taken() const {
  std::lock_guard lock(state_->mutex);
  return state_->taken;
}

}  // namespace korbal
