#include "korbal_rpc_client/block_budget.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "korbal_sdk/block_memory.hpp"
#include "korbal_sdk/block_read.hpp"

namespace korbal_rpc_client {

namespace {

std::mutex budget_mutex;
std::size_t budget_bytes = default_block_budget_bytes;  // under budget_mutex
korbal::ByteBudget* budget = nullptr;                   // under budget_mutex

// Before any block has arrived: a body of half the smallest pooled size and its block. Only the
// slow start's fetches are admitted on it.
constexpr std::size_t first_estimate_body = korbal::sdk::BlockMemory::pooled_from / 2;
const std::size_t first_estimate = block_body_charge(first_estimate_body);

// The charges of the last blocks read, oldest overwritten first, and their maximum; beside each,
// how far it outgrew the largest of those before it when its fetch was admitted, in thousandths (0:
// admitted on the first guess, or no larger). The estimate is the maximum grown by the most growth.
std::mutex recent_mutex;
std::array<std::size_t, recent_block_count> recent{};  // under recent_mutex
std::array<std::size_t, recent_block_count> growth{};  // under recent_mutex
std::size_t recent_next = 0;                           // under recent_mutex
std::atomic<std::size_t> recent_max{first_estimate};   // grown
std::atomic<std::size_t> recent_largest{0};            // as it was
// Blocks that grow from one to the next outgrow an estimate taken from those already read by what
// the fetches out at once span; no more than this is made of it.
constexpr std::size_t most_growth = 4000;
std::atomic<bool> noted{false};
// The slow start's gate, opened for good once a block is noted.
korbal::FairSemaphore slow_start_gate(slow_start_fetches);  // replaced under recent_mutex
// Enough units for every fetch there can be at once.
constexpr std::size_t open_gate_units = std::size_t{1} << 30;

}  // namespace

korbal::ByteBudget& block_budget() {
  std::lock_guard lock(budget_mutex);
  // Never destroyed: blocks may be freed by threads that outlive static destruction.
  if (!budget) budget = new korbal::ByteBudget(budget_bytes);
  return *budget;
}

korbal::ByteBudget& block_reader_budget() {
  // Never destroyed, as the budget.
  static auto* const readers = new korbal::ByteBudget(default_block_reader_bytes);
  return *readers;
}

void set_block_budget_bytes(std::size_t bytes) {
  std::lock_guard lock(budget_mutex);
  if (budget) throw std::logic_error("the block budget is in use already");
  budget_bytes = bytes;
}

std::size_t block_body_charge(std::size_t capacity) {
  return capacity + korbal::sdk::BlockMemory::buffer_size(korbal::sdk::block_storage_first_chunk(capacity));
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

bool block_charge_noted() {
  return noted.load(std::memory_order_relaxed);
}

std::size_t expected_block_charge() {
  return recent_max.load(std::memory_order_relaxed);
}

void note_block_charge(std::size_t bytes, std::size_t admitted_on) {
  std::lock_guard lock(recent_mutex);
  bytes = std::max<std::size_t>(bytes, 1);
  recent[recent_next] = bytes;
  growth[recent_next] =
      admitted_on > 0 && bytes > admitted_on ? std::min(most_growth, bytes * 1000 / admitted_on) : 0;
  recent_next = (recent_next + 1) % recent.size();
  const std::size_t largest = *std::max_element(recent.begin(), recent.end());
  const std::size_t grown = std::max<std::size_t>(1000, *std::max_element(growth.begin(), growth.end()));
  recent_largest.store(largest, std::memory_order_relaxed);
  recent_max.store(largest / 1000 * grown + largest % 1000 * grown / 1000, std::memory_order_relaxed);
  // The fetches waiting in the slow start go now.
  if (!noted.exchange(true, std::memory_order_relaxed)) slow_start_gate.add_units(open_gate_units);
}

void forget_noted_blocks() {
  std::lock_guard lock(recent_mutex);
  recent.fill(0);
  growth.fill(0);
  recent_next = 0;
  recent_max.store(first_estimate, std::memory_order_relaxed);
  recent_largest.store(0, std::memory_order_relaxed);
  noted.store(false, std::memory_order_relaxed);
  slow_start_gate = korbal::FairSemaphore(slow_start_fetches);
}

boost::asio::awaitable<std::optional<BlockFetchAdmission>> admit_block_fetch() {
  std::optional<korbal::FairSemaphore::Permit> slow_start;
  if (!block_charge_noted()) {
    korbal::FairSemaphore gate = [] {
      std::lock_guard lock(recent_mutex);
      return slow_start_gate;
    }();
    slow_start = co_await gate.acquire();
    if (!slow_start) co_return std::nullopt;
  }
  korbal::ByteBudget& budget = block_budget();
  // Taken before the wait: what its block is measured against, the largest of the recent ones.
  const std::size_t largest = slow_start ? 0 : recent_largest.load(std::memory_order_relaxed);
  // An estimate never asks for more than the whole budget: only a body known to need it does.
  auto charge = co_await budget.acquire(std::min(expected_block_charge(), budget.capacity()));
  if (!charge) co_return std::nullopt;
  co_return BlockFetchAdmission{std::move(*charge), std::move(slow_start), largest};
}

}  // namespace korbal_rpc_client
