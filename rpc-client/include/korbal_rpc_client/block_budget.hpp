#pragma once
// The memory of blocks: a byte budget that every getBlock reply body in flight and every block read
// from one draws on, wherever it is (in its fetch, in the block channel, in the parser), and a
// window of the replies being received at once.
//  - A block fetch is admitted with a place in the window, then a charge of the estimate (what the
//    recent blocks needed), at least `charge_floor()`, before its request goes out: while every
//    place is taken, or more than the budget is charged, no fetch is admitted. The floor bounds the
//    requests out at once on a free budget to `receive_window_limit`, however long their replies
//    take to begin and however small the estimate has become.
//  - Once its request is out, its reply is received whole at the server's pace, never paused: the
//    charge follows the body's buffer as the bytes arrive, counted as the body and as the block
//    that will be read from it (the larger of the admission and about four times what has arrived:
//    a buffer at most twice it and its block; never the length the reply announces), past the
//    budget's limit when it must. A compressed body is charged for the larger of its admission and
//    its encoded bytes, and, before it is decoded, for its encoded and decoded bytes and the block.
//  - A reply keeps its place while it arrives at its pace (`receive_pace`, judged by the transfer
//    loop):
//    one that has not begun within `receive_hold`, or falls behind its pace, gives its place up, so
//    that no endpoint, silent, stalling or trickling, holds the others back; it keeps its charge.
//    Once it is back at its pace it takes a place again, past the window's size if need be, and
//    nobody new goes out until fewer are being received than the window has places.
//  - The window starts at `slow_start_fetches` places, since the estimate is a guess before any
//    block has been read, and widens by a place for every block read up to
//    `receive_window_limit`.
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
#include <chrono>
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

// The slowest pace, in bytes a second, at which a reply keeps its place, whatever the estimate: a
// trickle never passes for progress.
inline constexpr std::size_t min_receive_pace = std::size_t{16} << 10;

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

// The pace, in bytes a second, at which a reply brings a body of the estimate's size within a
// quarter of its deadline (at least `min_receive_pace`).
std::size_t receive_pace(std::size_t estimate, std::chrono::milliseconds deadline);

// What a block fetch holds from its admission until its reply has arrived: its charge on the
// budget and its place in the window (of no unit while it has given it up), with the pace its reply
// keeps the place at.
struct BlockFetchAdmission {
  korbal::ByteBudget::Charge charge;
  korbal::FairSemaphore::Permit place;
  std::size_t admitted_on = 0;  // the largest recent block then (0: none yet)
  std::size_t pace = min_receive_pace;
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
  // The window's places now, those held (by the replies being received), and those held past the
  // window (by replies that took one back).
  std::size_t window() const { return window_.capacity(); }
  std::size_t receiving() const;
  std::size_t window_overdrawn() const { return window_.overdrawn(); }
  // Block fetches waiting for their admission (a place or their charge).
  std::size_t waiting() const { return window_.waiting() + bytes_.waiting(); }

  // What the recent blocks needed, at most the whole budget: what a fetch's reply is expected to
  // bring.
  std::size_t estimate() const;
  // The least that a fetch is charged at its admission: the budget shared by the window's most
  // places.
  std::size_t charge_floor() const { return bytes_.capacity() / receive_window_limit; }
  // What a fetch is charged at its admission: the estimate, at least the floor, at most the whole
  // budget.
  std::size_t admission_charge() const;
  // Notes what the body of a block read needed in all, from the bytes it received and decoded,
  // and what its fetch was admitted on; widens the window by a place. Only bodies read as blocks
  // are noted, so that an error reply or a reply of another form never makes the estimate small.
  void note(std::size_t bytes, std::size_t admitted_on);

  // A block fetch's admission, for a request of `deadline`: a place in the window, then its
  // admission charge; none when the caller was cancelled meanwhile.
  boost::asio::awaitable<std::optional<BlockFetchAdmission>> admit(std::chrono::milliseconds deadline);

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
