#pragma once
// The memory of blocks: a byte budget that every getBlock reply body in flight and every block read
// from one draws on, wherever it is (in its fetch, in the block channel, in the parser), and a
// window of the replies being received at once.
//  - A block fetch is admitted with a place in the window and a charge of the estimate (what the
//    recent blocks needed) before its request goes out. That is the only place it waits for them:
//    while every place is taken, or more than the budget is charged, no fetch is admitted.
//  - Once its request is out, its reply is received whole at the server's pace, never paused: the
//    charge follows the body's buffer as the bytes arrive (at most twice what has arrived, never
//    the length the reply announces), counted as the body and as the block that will be read from
//    it, past the budget's limit when it must. A compressed body is charged for the larger of its
//    admission and its encoded bytes, and, before it is decoded, for its encoded and decoded bytes
//    and the block.
//  - A reply that has not begun, or has made no progress, for a tenth of a second (`receive_hold`,
//    in the transfer loop) gives its place up, so that no endpoint, silent or stalling, holds the
//    others back; it keeps its charge. Once bytes arrive again it takes a place back at once, past
//    the window's size if need be, and nobody new goes out until fewer are being received than the
//    window has places.
//  - The window starts at `slow_start_fetches` places, since the estimate is a guess before any
//    block has been read, and widens by a place for every block read (so doubling per round trip)
//    up to `receive_window_limit`.
//  - Once read, the charge is the block's storage, kept by that storage and given back when the
//    last copy of the block is freed.
//
// The readers' working memory (the fast parser's index, tape and strings, about 2.4 bytes per
// byte of the text in the pages it touches) has an allowance of its own beside the budget: a read
// takes `reader_bytes_per_text_byte` per byte of its body from `readers()` once its body is in and
// gives it back when it ends; a read larger than the allowance runs alone.
//
// The process has one (`process()`), which every sender uses unless it is handed its own.
// Thread-safe.

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "korbal_base/byte_budget.hpp"
#include "korbal_base/fair_semaphore.hpp"

namespace korbal_rpc_client {

// Enough for the fetch window, the block channel and the parser's blocks to stay busy at full
// speed with blocks of a few megabytes.
inline constexpr std::size_t default_block_budget_bytes = std::size_t{512} << 20;

// The readers' allowance, and what a read takes of it per byte of its body.
inline constexpr std::size_t default_block_reader_bytes = std::size_t{400} << 20;
inline constexpr std::size_t reader_bytes_per_text_byte = 3;

// The window of replies being received: its places before any block has been read, and the most
// it widens to.
inline constexpr std::size_t slow_start_fetches = 2;
inline constexpr std::size_t receive_window_limit = 32;

// The estimate is the most that one of the last `recent_block_count` blocks read needed, so that it
// covers blocks of mixed sizes and still comes down once the large ones are past; grown by the most
// that one of them outgrew the largest recent block when its fetch was admitted (at most fourfold),
// since blocks that grow from one to the next are larger than those read by what the fetches out
// at once span.
inline constexpr std::size_t recent_block_count = 16;

// What a body of `capacity` bytes charges while it is received: itself and the block that will be
// read from it (its storage's first chunk, in the pool's real size).
std::size_t block_body_charge(std::size_t capacity);
// The largest body capacity a charge of `bytes` covers (the inverse of block_body_charge).
std::size_t block_body_capacity(std::size_t bytes);

// What a block fetch holds from its admission until its reply has arrived: its charge on the
// budget and its place in the window (of no unit while it has given it up).
struct BlockFetchAdmission {
  korbal::ByteBudget::Charge charge;
  korbal::FairSemaphore::Permit place;
  std::size_t admitted_on = 0;  // the largest recent block then (0: none yet)
};

class BlockBudget {
 public:
  struct Sizes {
    std::size_t bytes = default_block_budget_bytes;
    std::size_t reader_bytes = default_block_reader_bytes;
  };
  explicit BlockBudget(Sizes sizes);
  BlockBudget() : BlockBudget(Sizes{}) {}
  BlockBudget(const BlockBudget&) = delete;
  BlockBudget& operator=(const BlockBudget&) = delete;

  // The process's, of the default sizes. Never destroyed: blocks may be freed by threads that
  // outlive static destruction.
  static const std::shared_ptr<BlockBudget>& process();

  // The budget of blocks and bodies, and the readers' allowance.
  const korbal::ByteBudget& bytes() const { return bytes_; }
  const korbal::ByteBudget& readers() const { return readers_; }
  // The window's places now, and the places held past them (by replies that took one back).
  std::size_t window() const { return window_.capacity(); }
  std::size_t window_overdrawn() const { return window_.overdrawn(); }
  // Block fetches waiting for their admission (a place or their charge).
  std::size_t waiting() const { return window_.waiting() + bytes_.waiting(); }

  // What a block fetch is charged before its reply arrives (at most the whole budget).
  std::size_t estimate() const;
  // Notes what the body of a block read needed in all, from the bytes it received and decoded,
  // and what its fetch was admitted on; widens the window by a place. Only bodies read as blocks
  // are noted, so that an error reply or a reply of another form never makes the estimate small.
  void note(std::size_t bytes, std::size_t admitted_on);

  // A block fetch's admission: a place in the window, then the estimate charged; none when the
  // caller was cancelled meanwhile.
  boost::asio::awaitable<std::optional<BlockFetchAdmission>> admit() const;

 private:
  korbal::ByteBudget bytes_;
  korbal::ByteBudget readers_;
  korbal::FairSemaphore window_;

  // The charges of the last blocks read, oldest overwritten first; beside each, how far it outgrew
  // what its fetch was admitted on, in thousandths (0: no larger).
  mutable std::mutex mutex_;
  std::array<std::size_t, recent_block_count> recent_{};  // under mutex_
  std::array<std::size_t, recent_block_count> growth_{};  // under mutex_
  std::size_t recent_next_ = 0;                           // under mutex_
  std::size_t largest_ = 0;                               // under mutex_: the largest recent
  std::size_t estimate_;                                  // under mutex_
};

}  // namespace korbal_rpc_client
