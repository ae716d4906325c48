#pragma once
// The block poller: follows the chain forward from the start slot, lists the slots that have
// blocks after its cursor, fetches those blocks with a bounded window of fetches in flight and
// hands each (slot, block) pair to the parser through the block channel.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "korbal_common/korbal_rpc_pool.hpp"
#include "korbal_indexer/block_channel.hpp"
#include "korbal_sdk/block.hpp"
#include "korbal_sdk/commitment_config.hpp"

namespace korbal::indexer {

inline constexpr std::size_t slots_per_listing = 10000;
inline constexpr std::size_t fetches_in_flight = 256;

struct PollerSettings {
  std::chrono::milliseconds failed_listing_pause{100};
  std::chrono::milliseconds empty_listing_pause{50};
  // A failed block fetch is tried again after each pause in turn, on every endpoint in order;
  // when the last round has failed too, the slot is given up.
  std::vector<std::chrono::milliseconds> block_retry_pauses{std::chrono::milliseconds(500),
                                                            std::chrono::seconds(1), std::chrono::seconds(2)};
};

// Runs until the process ends. The first listing starts at start_slot + 1; an absent commitment
// means finalized.
boost::asio::awaitable<void> poll_blocks_with_channel(common::KorbalRpcPool pool, std::uint64_t start_slot,
                                                      BlockSender sender,
                                                      std::optional<sdk::CommitmentConfig> commitment,
                                                      PollerSettings settings = {});

}  // namespace korbal::indexer
