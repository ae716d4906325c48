#pragma once
// The parser task: takes blocks from the block channel, at most 64 in progress at once, parses
// each (one at a time, on the compute pool), publishes its envelopes, refreshes the deposit-
// address accounts it touched, and records the slot "Completed" in `block_states` once every
// envelope is confirmed. "Failed" is written only for the block itself (no transaction list, a
// block that cannot be parsed); while the broker is away the slot keeps its permit and its
// "Pending" row, and an account refresh that fails or throws never touches the slot. A slot whose
// work stops short for another reason than its block (an exception after the parse, an envelope
// lost by a publishing worker, a parse that ran out of memory) keeps its "Pending" row and goes to
// the retry lane, which fetches it again for the parser in the same run. A row that cannot be
// written is tried again until it is.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korbal_amqp/amqp_publisher.hpp"
#include "korbal_base/error.hpp"
#include "korbal_events/envelope.hpp"
#include "korbal_redis/pool.hpp"
#include "korbal_rpc_pool/korbal_rpc_pool.hpp"
#include "pipeline/block_channel.hpp"
#include "pipeline/publishing.hpp"
#include "pipeline/retry_lane.hpp"
#include "pipeline/transaction_parser.hpp"
#include "store/slot_state_store.hpp"
#include "store/sqlite_pool.hpp"

namespace korbal::indexer {

inline constexpr std::size_t blocks_in_progress = 64;

// What the task does with each block; the service's own come from `service_block_steps`, tests
// give doubles.
struct BlockSteps {
  // Runs on the compute pool.
  std::function<Result<PackedEnvelopes>(const sdk::UiConfirmedBlock&)> parse;
  std::function<boost::asio::awaitable<SlotPublishOutcome>(std::vector<common::GenericOtelEventPayload>,
                                                           std::uint64_t slot)>
      publish;
  std::function<boost::asio::awaitable<Result<void>>(sdk::Pubkey)> refresh_account;
  std::function<boost::asio::awaitable<Result<void>>(std::uint64_t slot, std::string status,
                                                     std::optional<std::string> error,
                                                     std::optional<std::string> error_message)>
      write_state;
  // A row write that failed is tried again after these pauses until it succeeds.
  RowWriteRetry row_retry;
  // Where a slot whose work stopped short goes, to be fetched again; told of every slot finished.
  // Without one such a slot waits for a restart.
  std::shared_ptr<RetryLane> lane;
};

// The steps over the service's handles: the real parse, publishing through `publisher`, account
// refreshes through the RPC and Redis pools, rows under `db_commitment`.
BlockSteps service_block_steps(common::AmqpPublisher publisher, SqlitePool sqlite_pool,
                               std::string db_commitment, redis::Pool redis_pool,
                               common::KorbalRpcPool rpc_pool);

// Returns once the channel has ended and every block in progress has finished. The blocks in
// progress are children of the task's scope: one whose work throws fails the task, and a
// cancelled task cancels them and ends only after them.
boost::asio::awaitable<void> consume_blocks(BlockReceiver receiver, BlockSteps steps);

boost::asio::awaitable<void> consume_blocks_and_publish(BlockReceiver receiver,
                                                        common::AmqpPublisher publisher,
                                                        SqlitePool sqlite_pool, std::string db_commitment,
                                                        redis::Pool redis_pool,
                                                        common::KorbalRpcPool rpc_pool,
                                                        std::shared_ptr<RetryLane> lane);

}  // namespace korbal::indexer
