#pragma once
// The byte budget of blocks in memory. Every getBlock reply body in flight and every block read
// from one, wherever it is (in its fetch, in the block channel, in the parser), draws on it:
//  - a block fetch is admitted with a charge of the estimate (what the recent blocks needed) before
//    its request goes out, and that is the only place it waits for memory: while more than the
//    budget is charged, no fetch is admitted;
//  - once its request is out, its reply is received whole at the server's pace, never paused and
//    never cut off: the charge follows the body's buffer as the bytes arrive, counted twice (once
//    for the body and once for the block that will be read from it), past the budget's limit when
//    it must. A compressed body is charged for its encoded bytes beside what the recent blocks
//    needed in all, and, before it is decoded, for its encoded and decoded bytes and the block;
//  - once read, the charge is the block's storage, kept by that storage and given back when the
//    last copy of the block is freed.
// Before any block has been read the estimate is a guess, so at most `slow_start_fetches` fetches
// are let out at once (each for as long as its reply arrives) until one has been.
//
// So blocks and bodies in memory are at most the budget, plus what the fetches out when it was
// passed need beyond their admission charges (each at most its reply's size, itself within the
// getBlock cap), plus the one decoded buffer of a compressed body whose size its trailer did not
// give (counted before it is taken, so it is charged too, but held beside its first attempt for a
// moment). A block larger than the budget waits until nothing else is held and is then fetched
// alone.
//
// The readers' working memory (the fast parser's index, tape and strings, about 2.4 bytes per
// byte of the text in the pages it touches) has an allowance of its own beside the budget: a read
// takes `reader_bytes_per_text_byte` per byte of its body from `block_reader_budget()` before it
// starts and gives it back when it ends; a read larger than the allowance runs alone. Add the
// allowance (or one read larger than it), the process's base and the idle parsers the readers keep
// for a few seconds for the whole.

#include <cstddef>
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
korbal::ByteBudget& block_reader_budget();

// The process's budget, of `default_block_budget_bytes` unless set before its first use.
korbal::ByteBudget& block_budget();
// Sizes the process's budget; only before its first use (tests, benchmarks), else
// std::logic_error.
void set_block_budget_bytes(std::size_t bytes);

// What a block body of `capacity` bytes charges while it is received: itself and the block that
// will be read from it (its storage's first chunk, in the pool's real size).
std::size_t block_body_charge(std::size_t capacity);
// The largest body capacity a charge of `bytes` covers (the inverse of block_body_charge).
std::size_t block_body_capacity(std::size_t bytes);

// What a block fetch charges before its reply arrives: the most that one of the last
// `recent_block_count` blocks read needed, so that the estimate covers blocks of mixed sizes and
// still comes down once the large ones are past; grown by the most that one of them outgrew the
// largest before it when its fetch was admitted (at most fourfold), since blocks that grow from one
// to the next are larger than those read by what the fetches out at once span.
inline constexpr std::size_t recent_block_count = 16;
std::size_t expected_block_charge();
// Whether a block has been noted yet (before it, the estimate is a first guess).
bool block_charge_noted();
// Notes what the body of a block read needed in all, from the bytes it received and decoded, and
// the largest recent block when its fetch was admitted (0 for the slow start's); only bodies read as
// blocks are noted, so that an error reply or a reply of another form never makes the estimate
// small.
void note_block_charge(std::size_t bytes, std::size_t admitted_on = 0);

// Block fetches out at once before any block has been read. Each holds its share while its reply
// arrives; one whose endpoint has not begun to answer within a tenth of a second gives it up, so that
// an endpoint that does not answer does not hold the start back.
inline constexpr std::size_t slow_start_fetches = 2;

// What a block fetch holds from its admission until its reply has arrived: its charge on the
// budget and, before any block has been read, its share of the slow start.
struct BlockFetchAdmission {
  korbal::ByteBudget::Charge charge;
  std::optional<korbal::FairSemaphore::Permit> slow_start;
  std::size_t largest_recent = 0;  // block when it was admitted (0: in the slow start)
};
// A block fetch's admission: once it is among the first `slow_start_fetches` (before any block has
// been read) and the budget has its estimate free; none when the caller was cancelled meanwhile.
boost::asio::awaitable<std::optional<BlockFetchAdmission>> admit_block_fetch();

// Forgets the blocks noted, so that the next fetches start slowly again (tests).
void forget_noted_blocks();

}  // namespace korbal_rpc_client
