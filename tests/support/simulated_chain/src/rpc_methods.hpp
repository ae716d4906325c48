#pragma once
// The JSON-RPC answers of the simulated chain: one request body in, one reply body out. A reply
// is made of pieces so that a large block is written from its shared text without a copy.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korbal_simulated_chain/deposit_accounts.hpp"
#include "ledger.hpp"

namespace korbal::testing::simulated {

struct ReplyBody {
  std::string method;  // the request's method, "(invalid)" when it has none
  std::string head;
  std::shared_ptr<const std::string> shared;  // may be null
  // After the shared text: `pieces` parts made one at a time while they are written (`piece`
  // appends part i to its text), `generated_size` bytes in all, so a reply of hundreds of
  // megabytes is never held whole.
  std::size_t pieces = 0;
  std::size_t generated_size = 0;
  std::function<void(std::size_t, std::string&)> piece;
  std::string tail;
  std::chrono::milliseconds delay{0};  // waited before the reply is written
  bool carries_block = false;          // a getBlock result (not an error)
  // A getBlock reply that is begun and then held or trickled (the options' stall faults, while
  // they apply); `slot` is the slot it asked for (0 when it named none).
  bool stalled = false;
  std::uint64_t slot = 0;
  // What names the generated pieces for the compressed replies' cache (the same key, the same
  // pieces).
  std::string cache_key;

  std::size_t size() const {
    return head.size() + (shared ? shared->size() : 0) + generated_size + tail.size();
  }
};

class RpcMethods {
 public:
  RpcMethods(const Ledger& ledger, const std::vector<DepositAccount>& accounts,
             const SimulatedChainOptions& options);
  ReplyBody answer(std::string_view request_body) const;

 private:
  // Whether the block store refuses every getBlock now.
  bool refusing_blocks() const;
  // Whether `slot` is one of the first refused slots and still refused.
  bool refusing_slot(std::uint64_t slot) const;
  // The time since the first getBlock request (which it counts from when it is the first).
  std::chrono::steady_clock::duration since_first_block_request() const;
  // Whether a getBlock request received now is stalled (or trickled).
  bool stalling_blocks() const;
  // The wait before a getBlock reply's first byte: drawn from the options' range, or none.
  std::chrono::milliseconds block_first_byte_delay() const;

  const Ledger& ledger_;
  const SimulatedChainOptions& options_;
  // The time of the first getBlock request, in steady-clock ticks; 0 before it.
  mutable std::atomic<std::chrono::steady_clock::rep> first_block_request_{0};
  const std::vector<DepositAccount>& accounts_;
  std::unordered_map<std::string, std::size_t> by_key_;
  mutable std::mutex draw_mutex_;
  mutable std::mt19937_64 draws_;  // the first-byte delays, seeded
};

}  // namespace korbal::testing::simulated
