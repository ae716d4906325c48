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

// Before any block has arrived: a body of half the smallest pooled size and its block, so that the
// whole fetch window can wait for its replies within the default budget. Too small an estimate
// costs a second request for a block that arrives while the budget is full; too large a one lets
// fewer fetches start.
constexpr std::size_t first_estimate_body = korbal::sdk::BlockMemory::pooled_from / 2;
constexpr std::size_t first_estimate =
    first_estimate_body + korbal::sdk::block_storage_first_chunk(first_estimate_body);

// The charges of the last blocks read, oldest overwritten first, and their maximum.
std::mutex recent_mutex;
std::array<std::size_t, recent_block_count> recent{};  // under recent_mutex
std::size_t recent_next = 0;                           // under recent_mutex
std::atomic<std::size_t> recent_max{first_estimate};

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
  return capacity + korbal::sdk::block_storage_first_chunk(capacity);
}

std::size_t block_body_capacity(std::size_t bytes) {
  std::size_t capacity = bytes / 33 * 16;
  while (block_body_charge(capacity + 1) <= bytes) ++capacity;
  while (capacity > 0 && block_body_charge(capacity) > bytes) --capacity;
  return capacity;
}

std::size_t expected_block_charge() {
  return recent_max.load(std::memory_order_relaxed);
}

void note_block_charge(std::size_t bytes) {
  std::lock_guard lock(recent_mutex);
  recent[recent_next] = std::max<std::size_t>(bytes, 1);
  recent_next = (recent_next + 1) % recent.size();
  recent_max.store(*std::max_element(recent.begin(), recent.end()), std::memory_order_relaxed);
}

}  // namespace korbal_rpc_client
