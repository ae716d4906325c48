#include "korbal_rpc_client/block_budget.hpp"

#include <algorithm>

#include "korbal_sdk/block_memory.hpp"
#include "korbal_sdk/block_read.hpp"

namespace korbal_rpc_client {

namespace {

// Before any block has arrived: a body of half the smallest pooled size and its block.
constexpr std::size_t first_estimate_body = korbal::sdk::BlockMemory::pooled_from / 2;

// Blocks that grow from one to the next outgrow an estimate taken from those already read by what
// the fetches out at once span; no more than this (in thousandths) is made of it.
constexpr std::size_t most_growth = 4000;

}  // namespace

std::size_t block_body_charge(std::size_t capacity) {
  return capacity + korbal::sdk::BlockMemory::buffer_size(korbal::sdk::block_storage_first_chunk(capacity));
}

std::size_t receive_pace(std::size_t estimate, std::chrono::milliseconds deadline) {
  // A quarter of the deadline, so that a reply that keeps the pace ends well within it.
  const std::size_t quarter_ms = std::max<std::size_t>(1, static_cast<std::size_t>(deadline.count()) / 4);
  return std::max(min_receive_pace, block_body_capacity(estimate) / quarter_ms * 1000);
}

std::size_t block_body_capacity(std::size_t bytes) {
  // The largest capacity whose charge fits: the charge grows with the capacity, in steps.
  std::size_t low = 0, high = bytes;
  while (low < high) {
    const std::size_t mid = low + (high - low + 1) / 2;
    if (block_body_charge(mid) <= bytes)
      low = mid;
    else
      high = mid - 1;
  }
  return low;
}

BlockBudget::BlockBudget(Sizes sizes)
    : bytes_(sizes.bytes),
      readers_(sizes.reader_bytes),
      window_(slow_start_fetches),
      estimate_(block_body_charge(first_estimate_body)) {}

const std::shared_ptr<BlockBudget>& BlockBudget::process() {
  static const auto* const budget = new std::shared_ptr<BlockBudget>(std::make_shared<BlockBudget>());
  return *budget;
}

std::size_t BlockBudget::estimate() const {
  std::lock_guard lock(mutex_);
  // An estimate never asks for more than the whole budget: only a body known to need it does.
  return std::min(estimate_, bytes_.capacity());
}

std::size_t BlockBudget::admission_charge() const {
  return std::min(std::max(estimate(), charge_floor()), bytes_.capacity());
}

std::size_t BlockBudget::receiving() const {
  return window_.capacity() - window_.available() + window_.overdrawn();
}

void BlockBudget::note(std::size_t bytes, std::size_t admitted_on) {
  std::lock_guard lock(mutex_);
  bytes = std::max<std::size_t>(bytes, 1);
  recent_[recent_next_] = bytes;
  growth_[recent_next_] =
      admitted_on > 0 && bytes > admitted_on ? std::min(most_growth, bytes * 1000 / admitted_on) : 0;
  recent_next_ = (recent_next_ + 1) % recent_.size();
  largest_ = *std::max_element(recent_.begin(), recent_.end());
  const std::size_t grown = std::max<std::size_t>(1000, *std::max_element(growth_.begin(), growth_.end()));
  estimate_ = largest_ / 1000 * grown + largest_ % 1000 * grown / 1000;
  // Widened by a place per block read, as a round trip's blocks show the estimate holds.
  if (window_.capacity() < receive_window_limit) window_.add_units(1);
}

boost::asio::awaitable<std::optional<BlockFetchAdmission>> BlockBudget::admit(
    std::chrono::milliseconds deadline) {
  auto place = co_await window_.acquire();
  if (!place) co_return std::nullopt;
  // Taken before the wait: what its block is measured against, the largest of the recent blocks
  // (none before any: a first guess is no measure of growth, and the window keeps the fetches out
  // on it few), and the pace its reply is to keep.
  const std::size_t admitted_on = [this] {
    std::lock_guard lock(mutex_);
    return largest_;
  }();
  const std::size_t pace = receive_pace(estimate(), deadline);
  auto charge = co_await bytes_.acquire(admission_charge());
  if (!charge) co_return std::nullopt;
  co_return BlockFetchAdmission{std::move(*charge), std::move(*place), admitted_on, pace};
}

}  // namespace korbal_rpc_client
