#pragma once
// The byte budget of blocks in memory. Every getBlock reply body in flight and every block read
// from one, wherever it is (in its fetch, in the block channel, in the parser), draws on it:
//  - a block fetch takes a charge before its request goes out, of what the last block needed;
//  - while the body arrives the charge follows its buffer, counted twice: once for the body and
//    once for the block that will be read from it, since both are held while it is read; a
//    charge that cannot grow at once stops the transfer, is given back, and the fetch takes the
//    larger charge afresh and asks again (a fetch never waits for bytes while it holds some);
//  - once read, the charge is the block's storage alone, kept by that storage and given back
//    when the last copy of the block is freed.
// A body whose first buffer needs more than its charge can have at once gives the charge back
// before it holds a byte and waits for the whole charge, its transfer paused, so that it is never
// cut off and asked for again for want of budget (only a body that outgrows the length its reply
// announced is, and its second attempt is charged what it needed). A compressed body is charged
// as it arrives for itself and for what it is taken to decode to (at most eight times its
// length) with its block; one that decodes to more has its charge grown before it is decoded,
// waiting likewise, with its encoded bytes alone held meanwhile.
//
// Blocks in memory are therefore at most the budget's bytes; a block larger than the budget
// waits until nothing else is held and is then fetched alone. Bytes the block pool rounds a
// buffer up to, and storage chunks a block needs past its estimate (one chunk normally holds the
// whole block), are charged when they are free at once.
//
// The readers' working memory (the fast parser's index, tape and strings, about 2.4 bytes per
// byte of the text in the pages it touches) has an allowance of its own beside the budget: a read
// takes `reader_bytes_per_text_byte` per byte of its body from `block_reader_budget()` before it
// starts and gives it back when it ends; a read larger than the allowance runs alone. So the
// memory of blocks, bodies and reads together stays within the budget plus the allowance (or plus
// one read larger than it), whatever the size of the blocks; add the process's base and the idle
// parsers the readers keep for a few seconds.

#include <cstddef>

#include "korbal_base/byte_budget.hpp"

namespace korbal_rpc_client {

// Enough for the fetch window, the block channel and the parser's blocks to stay busy at full
// speed with blocks of a few megabytes.
inline constexpr std::size_t default_block_budget_bytes = std::size_t{512} << 20;

// The readers' allowance, and what a read takes of it per byte of its body.
inline constexpr std::size_t default_block_reader_bytes = std::size_t{320} << 20;
inline constexpr std::size_t reader_bytes_per_text_byte = 3;
korbal::ByteBudget& block_reader_budget();

// The process's budget, of `default_block_budget_bytes` unless set before its first use.
korbal::ByteBudget& block_budget();
// Sizes the process's budget; only before its first use (tests, benchmarks), else
// std::logic_error.
void set_block_budget_bytes(std::size_t bytes);

// What a block body of `capacity` bytes charges while it is received: itself and the block that
// will be read from it.
std::size_t block_body_charge(std::size_t capacity);
// The largest body capacity a charge of `bytes` covers (the inverse of block_body_charge).
std::size_t block_body_capacity(std::size_t bytes);

// What a block fetch charges before its reply arrives: the most that one of the last
// `recent_block_count` blocks read needed, so that the estimate covers blocks of mixed sizes and
// still comes down once the large ones are past.
inline constexpr std::size_t recent_block_count = 16;
std::size_t expected_block_charge();
// Notes what the body of a block read needed in all; only bodies read as blocks are noted, so that
// an error reply or a reply of another form never makes the estimate small.
void note_block_charge(std::size_t bytes);

}  // namespace korbal_rpc_client
