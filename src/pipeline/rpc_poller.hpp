#pragma once
// The block poller: follows the chain forward from the start slot, lists the slots that have
// blocks after its cursor, records them "Pending", fetches those blocks as children of its task
// scope (at most 256 at once, their blocks within the block budget) and hands each (slot, block)
// pair to the parser through the block channel, waiting for room in it.
// A listed slot is never given up: its fetch is tried again for as long as the endpoints fail,
// holding its permit and leaving its row "Pending", while the slots after it go on. A fetch that
// throws, or a channel whose receiving end is gone, ends the poller by an exception.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korbal_base/error.hpp"
#include "korbal_rpc_pool/korbal_rpc_pool.hpp"
#include "korbal_sdk/commitment_config.hpp"
#include "pipeline/block_channel.hpp"
#include "store/slot_state_store.hpp"
#include "store/sqlite_pool.hpp"

namespace korbal::indexer {

inline constexpr std::size_t slots_per_listing = 10000;
inline constexpr std::size_t fetches_in_flight = 256;

// A block fetch that failed on the first endpoint is tried again in rounds that ask every
// endpoint at once, after pauses that double from `first` up to `ceiling`, until one round
// brings the block.
struct BlockFetchRetry {
  std::chrono::milliseconds first{500};
  std::chrono::milliseconds ceiling{30000};
};

struct PollerSettings {
  std::chrono::milliseconds failed_listing_pause{100};
  std::chrono::milliseconds empty_listing_pause{50};
  BlockFetchRetry block_retry;
  RowWriteRetry row_retry;
};

// The poller's rows in the slot-state store; each call is tried again until it succeeds.
struct PollerRecords {
  // Every listed slot without a row becomes "Pending" before any of their fetches starts.
  std::function<boost::asio::awaitable<Result<void>>(std::span<const std::uint64_t> slots)> pending;
};

// The records in `block_states` under the label `db_commitment`.
PollerRecords service_poller_records(SqlitePool sqlite_pool, std::string db_commitment);

// Runs until the process ends. The slots of `revisit` (left "Pending" by an earlier run) are
// fetched first; the first listing starts at start_slot + 1. An absent commitment means
// finalized.
boost::asio::awaitable<void> poll_blocks_with_channel(common::KorbalRpcPool pool, std::uint64_t start_slot,
                                                      std::vector<std::uint64_t> revisit, BlockSender sender,
                                                      std::optional<sdk::CommitmentConfig> commitment,
                                                      PollerRecords records, PollerSettings settings = {});

}  // namespace korbal::indexer
