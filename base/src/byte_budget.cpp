/*
 * Accounts for bytes in use against a budget, one semaphore unit per byte. Acquiring gets a permit
 * first, then wraps it in a charge that enters its bytes in the shared totals; resizing or
 * destroying the charge adjusts both. The semaphore alone decides who gets room, while the relaxed
 * atomics only report current and peak use.
 */
#include "korbal_base/byte_budget.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace korbal {

namespace asio = boost::asio;

struct ByteBudget::Totals {
  explicit Totals(std::size_t bytes) : capacity(bytes) {}
  const std::size_t capacity;
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> peak{0};

  // A failed exchange reloads `seen`, so the loop ends once this total is stored or another thread
  // has stored one at least as high.
  void add(std::size_t bytes) {
    const std::size_t now = held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::size_t seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
  void remove(std::size_t bytes) { held.fetch_sub(bytes, std::memory_order_relaxed); }
};

ByteBudget::Charge::Charge(std::shared_ptr<Totals> totals, FairSemaphore::Permit permit, std::size_t bytes)
    : totals_(std::move(totals)), permit_(std::move(permit)), bytes_(bytes) {
  totals_->add(bytes_);
}

// Undoes the count only; the units return when `permit_` is overwritten or destroyed, which
// follows in both callers.
void ByteBudget::Charge::give_back() noexcept {
  if (totals_) totals_->remove(bytes_);
  bytes_ = 0;
}

ByteBudget::Charge& ByteBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    give_back();
    totals_ = std::move(other.totals_);
    permit_ = std::move(other.permit_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ByteBudget::Charge::~Charge() {
  give_back();
}

// Shrinking a live charge is not refused. With a budget of 100, growing from 30 to 50 needs 20
// free units and no waiter, while a charge of 150 reaches 200 by overdrawing 50 more.
bool ByteBudget::Charge::try_resize(std::size_t bytes) {
  if (!totals_) return false;
  // A charge that holds the whole budget is served alone: it grows as its bytes come.
  if (bytes > bytes_ && permit_.units() < totals_->capacity && !permit_.try_grow(bytes - bytes_))
    return false;
  resize(bytes);
  return true;
}

void ByteBudget::Charge::resize(std::size_t bytes) {
  if (!totals_) return;
  const std::size_t units = permit_.units();
  if (bytes > units) permit_.grow(bytes - units);
  // Counted out before the units go on to a waiter, counted in after they were taken.
  if (bytes > bytes_)
    totals_->add(bytes - bytes_);
  else
    totals_->remove(bytes_ - bytes);
  bytes_ = bytes;
  if (bytes < units) permit_.shrink(units - bytes);
}

ByteBudget::ByteBudget(std::size_t bytes) : units_(bytes), totals_(std::make_shared<Totals>(bytes)) {}

std::optional<ByteBudget::Charge> ByteBudget::charge(std::optional<FairSemaphore::Permit> permit,
                                                     std::size_t bytes) const {
  if (!permit) return std::nullopt;
  return Charge(totals_, std::move(*permit), bytes);
}

// Gives nullopt when the wait for units was cancelled; nothing is counted then.
asio::awaitable<std::optional<ByteBudget::Charge>> ByteBudget::acquire(std::size_t bytes) const {
  auto permit = co_await units_.acquire(bytes);
  co_return charge(std::move(permit), bytes);
}

std::optional<ByteBudget::Charge> ByteBudget::try_acquire(std::size_t bytes) const {
  return charge(units_.try_acquire(bytes), bytes);
}

std::size_t ByteBudget::held() const {
  return totals_->held.load(std::memory_order_relaxed);
}

std::size_t ByteBudget::peak() const {
  return totals_->peak.load(std::memory_order_relaxed);
}

// Restarts the peak from what is held now, not from zero.
void ByteBudget::reset_peak() const {
  totals_->peak.store(held(), std::memory_order_relaxed);
}

}  // namespace korbal
