#include "korbal_base/fair_semaphore.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korbal {

namespace asio = boost::asio;

namespace {

struct Waiter {
  Waiter(const asio::any_io_executor& executor, std::size_t n) : signal(executor, 1), units(n) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
  std::size_t units;
  bool granted = false;  // under the semaphore's mutex
};

}  // namespace

struct FairSemaphore::State {
  std::mutex mutex;
  std::size_t capacity = 0;
  std::size_t available = 0;
  // Units held past the capacity (by permits grown past it, or one larger than it); returned
  // units pay them off before any is available again.
  std::size_t overdrawn = 0;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // Whether `units` can be granted now: they are free, or they are more than the whole and every
  // unit is free. Under the mutex.
  bool fits(std::size_t units) const {
    return units <= available || (units > capacity && available == capacity);
  }
  // Takes `units`, past the capacity when they are more than is available; under the mutex.
  void take(std::size_t units) {
    const std::size_t from_free = std::min(units, available);
    available -= from_free;
    overdrawn += units - from_free;
  }

  // Takes `units` when they fit and nobody waits before them; under the mutex.
  bool take_at_once(std::size_t units) {
    if (!waiters.empty() || !fits(units)) return false;
    take(units);
    return true;
  }

  // Returns `units` and hands them on to the waiters at the front, in order, while they fit.
  void release(std::size_t units) {
    std::vector<std::shared_ptr<Waiter>> served;
    {
      std::lock_guard lock(mutex);
      const std::size_t paid = std::min(units, overdrawn);
      overdrawn -= paid;
      available += units - paid;
      serve_front(served);
    }
    wake(served);
  }

  // Grants the waiters at the front their units while they fit; under the mutex.
  void serve_front(std::vector<std::shared_ptr<Waiter>>& served) {
    while (!waiters.empty() && fits(waiters.front()->units)) {
      auto next = std::move(waiters.front());
      waiters.pop_front();
      take(next->units);
      next->granted = true;
      served.push_back(std::move(next));
    }
  }

  static void wake(const std::vector<std::shared_ptr<Waiter>>& served) {
    for (const auto& waiter : served) waiter->signal.try_send(boost::system::error_code{});
  }

  // Takes `waiter` out of the queue; true when it had been granted its units already. The
  // waiters it held back are served.
  bool withdraw(const std::shared_ptr<Waiter>& waiter) {
    std::vector<std::shared_ptr<Waiter>> served;
    {
      std::lock_guard lock(mutex);
      if (waiter->granted) return true;
      waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
      serve_front(served);
    }
    wake(served);
    return false;
  }
};

FairSemaphore::Permit::Permit(Permit&& other) noexcept
    : state_(std::move(other.state_)), units_(std::exchange(other.units_, 0)) {}

FairSemaphore::Permit& FairSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (state_) state_->release(units_);
    state_ = std::move(other.state_);
    units_ = std::exchange(other.units_, 0);
  }
  return *this;
}

FairSemaphore::Permit::~Permit() {
  if (state_) state_->release(units_);
}

bool FairSemaphore::Permit::try_grow(std::size_t n) {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (n > state_->available || !state_->take_at_once(n)) return false;
  }
  units_ += n;
  return true;
}

void FairSemaphore::Permit::grow(std::size_t n) {
  if (!state_ || n == 0) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->take(n);
  }
  units_ += n;
}

void FairSemaphore::Permit::shrink(std::size_t n) {
  n = std::min(n, units_);
  if (!state_ || n == 0) return;
  units_ -= n;
  state_->release(n);
}

FairSemaphore::FairSemaphore(std::size_t units) : state_(std::make_shared<State>()) {
  state_->capacity = units;
  state_->available = units;
}

std::size_t FairSemaphore::capacity() const {
  std::lock_guard lock(state_->mutex);
  return state_->capacity;
}

void FairSemaphore::add_units(std::size_t units) {
  {
    std::lock_guard lock(state_->mutex);
    state_->capacity += units;
  }
  // As if returned: they pay off what is held past the old capacity, then serve the waiters.
  state_->release(units);
}

std::size_t FairSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t FairSemaphore::overdrawn() const {
  std::lock_guard lock(state_->mutex);
  return state_->overdrawn;
}

std::size_t FairSemaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

std::optional<FairSemaphore::Permit> FairSemaphore::try_acquire(std::size_t units) const {
  std::lock_guard lock(state_->mutex);
  if (!state_->take_at_once(units)) return std::nullopt;
  return Permit(state_, units);
}

asio::awaitable<std::optional<FairSemaphore::Permit>> FairSemaphore::acquire(std::size_t units) const {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->take_at_once(units)) {
      waiter = std::make_shared<Waiter>(executor, units);
      state_->waiters.push_back(waiter);
    }
  }
  if (!waiter) co_return Permit(state_, units);

  // Runs when the wait ends in any way, the coroutine's destruction included.
  struct Withdraw {
    std::shared_ptr<State> state;
    std::shared_ptr<Waiter> waiter;
    bool settled = false;
    ~Withdraw() {
      if (!settled && state->withdraw(waiter)) state->release(waiter->units);
    }
  } withdraw{state_, waiter};

  auto [ec] = co_await waiter->signal.async_receive(asio::as_tuple(asio::use_awaitable));
  withdraw.settled = true;
  bool granted = state_->withdraw(waiter);
  if (granted && !ec) co_return Permit(state_, units);
  // Cancelled: units granted in the meantime go on to the next waiters.
  if (granted) state_->release(units);
  co_return std::nullopt;
}

}  // namespace korbal
