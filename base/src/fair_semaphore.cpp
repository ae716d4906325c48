#include "korbal_base/fair_semaphore.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korbal {

namespace asio = boost::asio;

namespace {

struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : signal(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
  bool granted = false;  // under the semaphore's mutex
};

}  // namespace

struct FairSemaphore::State {
  std::mutex mutex;
  std::size_t available = 0;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // Hands the permit to the first waiter, or keeps it when nobody waits.
  void release() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex);
      if (waiters.empty()) {
        ++available;
        return;
      }
      next = std::move(waiters.front());
      waiters.pop_front();
      next->granted = true;
    }
    next->signal.try_send(boost::system::error_code{});
  }

  // Takes `waiter` out of the queue; true when it had been granted a permit already.
  bool withdraw(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex);
    if (waiter->granted) return true;
    waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
    return false;
  }
};

FairSemaphore::Permit& FairSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (state_) state_->release();
    state_ = std::move(other.state_);
  }
  return *this;
}

FairSemaphore::Permit::~Permit() {
  if (state_) state_->release();
}

FairSemaphore::FairSemaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->available = permits;
}

std::size_t FairSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t FairSemaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

std::optional<FairSemaphore::Permit> FairSemaphore::try_acquire() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->waiters.empty() || state_->available == 0) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

asio::awaitable<std::optional<FairSemaphore::Permit>> FairSemaphore::acquire() const {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->waiters.empty() && state_->available > 0) {
      --state_->available;
    } else {
      waiter = std::make_shared<Waiter>(executor);
      state_->waiters.push_back(waiter);
    }
  }
  if (!waiter) co_return Permit(state_);

  // Runs when the wait ends in any way, the coroutine's destruction included.
  struct Withdraw {
    std::shared_ptr<State> state;
    std::shared_ptr<Waiter> waiter;
    bool settled = false;
    ~Withdraw() {
      if (!settled && state->withdraw(waiter)) state->release();
    }
  } withdraw{state_, waiter};

  auto [ec] = co_await waiter->signal.async_receive(asio::as_tuple(asio::use_awaitable));
  withdraw.settled = true;
  bool granted = state_->withdraw(waiter);
  if (granted && !ec) co_return Permit(state_);
  // Cancelled: a permit granted in the meantime goes on to the next waiter.
  if (granted) state_->release();
  co_return std::nullopt;
}

}  // namespace korbal
