#pragma once
// The block poller: follows the chain forward from the start slot, lists the slots that have
// blocks after its cursor, records them "Pending", fetches those blocks as children of its task
// scope (at most 256 at once, their blocks within the block budget) and hands each (slot, block)
// pair to the parser through the block channel, waiting for room in it.
// A listed slot is never given up, and none holds the others: a fetch that failed is tried again
// in a few rounds over every endpoint, then steps aside into the retry lane (retry_lane.hpp),
// which fetches it again, a few slots at a time, for as long as it takes; its row stays "Pending"
// meanwhile. The lane's fetches run beside the window's, and the lane also takes back the slots
// whose work the parser could not finish. Listing does not wait for the fetches of the listing
// before it: a slot may take as long as the endpoints refuse it. A fetch that throws, or a
// channel whose receiving end is gone, ends the poller by an exception; no fetch starts once the
// receiving end is gone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korbal_base/error.hpp"
#include "korbal_rpc_pool/korbal_rpc_pool.hpp"
#include "korbal_sdk/commitment_config.hpp"
#include "pipeline/block_channel.hpp"
#include "pipeline/retry_lane.hpp"
#include "store/slot_state_store.hpp"
#include "store/sqlite_pool.hpp"

namespace korbal::indexer {

inline constexpr std::size_t slots_per_listing = 10000;
inline constexpr std::size_t fetches_in_flight = 256;

// A block fetch that failed on the first endpoint is tried again in rounds that ask every
// endpoint at once, after pauses that double from `first` up to `ceiling`, until one round
// brings the block or the slot steps aside into the retry lane.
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
// handed to the window through the lane, as the lane hands back the slots it set aside, and are
// fetched first; the first listing starts at start_slot + 1. An absent commitment means
// finalized. Without a lane the poller keeps one of its own.
boost::asio::awaitable<void> poll_blocks_with_channel(common::KorbalRpcPool pool, std::uint64_t start_slot,
                                                      std::vector<std::uint64_t> revisit, BlockSender sender,
                                                      std::optional<sdk::CommitmentConfig> commitment,
                                                      PollerRecords records, PollerSettings settings = {},
                                                      std::shared_ptr<RetryLane> lane = nullptr);

}  // namespace korbal::indexer
