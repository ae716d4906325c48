#pragma once
// The slots and blocks of the simulated chain. A block's text is split in two: a short header
// made per slot (height, time, hash, parent) and the rest, shared between replies (and, in the
// pregenerated mode, between slots), so a reply never copies a large block.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korbal_simulated_chain/simulated_chain.hpp"

namespace korbal::testing::simulated {

struct BlockText {
  std::string header;                       // from "{" up to the members that follow it
  std::shared_ptr<const std::string> rest;  // the remaining members and the closing "}"
};

class Ledger {
 public:
  Ledger(const SimulatedChainOptions& options, const std::vector<DepositAccount>& accounts);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  std::uint64_t current_slot() const { return current_.load(std::memory_order_acquire); }
  bool has_block(std::uint64_t slot) const;
  // Produced slots with a block from `start` on, up to the current slot, at most `limit`.
  std::vector<std::uint64_t> blocks_from(std::uint64_t start, std::uint64_t limit) const;

  enum class Missing { Skipped, NotYet };
  struct Lookup {
    std::optional<BlockText> block;
    Missing missing = Missing::NotYet;
  };
  Lookup block(std::uint64_t slot) const;
  // Pregenerated mode: the rotating texts (empty otherwise), step by step of block size.
  const std::vector<std::shared_ptr<const std::string>>& rotation() const { return rotation_; }
  // The block texts kept now: the rotation, or the recent timed blocks.
  std::size_t kept() const;

 private:
  struct Generated {
    std::shared_ptr<const std::string> text;  // without its header
    std::vector<std::string> watched_signatures;
  };
  Generated generate(std::uint64_t slot, std::size_t transactions) const;
  // Timed mode: records a produced slot's block among the recent ones (dropping the oldest past
  // `kept_blocks`) and writes its timeline line.
  void keep(std::uint64_t slot, Generated block);
  // Pregenerated mode: the size step of the slot `index` slots after the first (0 in the warm-up),
  // and the transactions of a step.
  std::size_t step_of(std::uint64_t index) const;
  std::size_t step_transactions(std::size_t step) const;
  void produce_loop();

  SimulatedChainOptions options_;
  std::vector<std::string> deposit_keys_;
  std::atomic<std::uint64_t> current_;
  // Pregenerated mode: the rotating texts, `per_step_` of each size step in turn.
  std::vector<std::shared_ptr<const std::string>> rotation_;
  std::size_t steps_ = 1;
  std::size_t per_step_ = 1;
  // Pregenerated mode: the text of the first `empty_first_blocks` slots (no transactions).
  std::shared_ptr<const std::string> empty_;
  // Timed mode: the recent blocks by slot; older ones are generated again when asked for.
  mutable std::mutex mutex_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  std::map<std::uint64_t, std::shared_ptr<const std::string>> recent_;
  std::thread producer_;
};

}  // namespace korbal::testing::simulated
