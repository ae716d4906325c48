/*
 * Creates the service's clients, pools and channel step by step and starts the tasks that use
 * them. The create steps fill optionals and shared pointers, which the load and spawn steps
 * dereference unchecked, so the matching create steps must have succeeded first. The channel's
 * ends and the publisher are moved out to the one task that uses them, while the pools, the load
 * endpoints and the retry lane stay members after the tasks start.
 */
#include "startup/service_components.hpp"

#include "deposit_address_cache/deposit_address_cache.hpp"
#include "korbal_base/runtime.hpp"
#include "pipeline/parser_task.hpp"

namespace korbal::indexer {

boost::asio::awaitable<Result<std::uint64_t>> ServiceComponents::get_slot() {
  // The pool's error already carries the client error's text.
  co_return co_await rpc_pool_->get_slot();
}

void ServiceComponents::create_rpc_pool(std::vector<std::string> rpc_urls) {
  rpc_pool_.emplace(std::move(rpc_urls), 3, std::chrono::milliseconds(300), "");
  // The endpoints are built from the pool, so the pool has to be in place before this line.
  load_endpoints_ = std::make_shared<FullLoadEndpoints>(*rpc_pool_);
}

boost::asio::awaitable<StepResult<>> ServiceComponents::create_publisher(std::string amqp_url,
                                                                         std::string events_exchange_name) {
  // The declaration is the first contact with the broker.
  std::string kind = "fanout";
  common::FieldTable arguments;
  auto created = co_await common::AmqpPublisher::create(std::move(amqp_url), std::move(events_exchange_name),
                                                        std::move(kind), std::move(arguments));
  // The publisher's error comes in two parts, which become the fatal report's message and its
  // cause.
  if (!created) co_return std::unexpected(Fatal{created.error().message, std::move(created.error().cause)});
  publisher_.emplace(std::move(*created));
  co_return StepResult<>{};
}

void ServiceComponents::create_block_channel() {
  // One call makes both ends, so they belong to the same channel; they wait here until the spawn
  // steps take them.
  auto [sender, receiver] = make_block_channel(runtime_.executor());
  block_sender_.emplace(std::move(sender));
  block_receiver_.emplace(std::move(receiver));
  retry_lane_ = std::make_shared<RetryLane>();
}

StepResult<> ServiceComponents::create_redis_pool(std::string redis_url) {
  auto pool = redis::Pool::create(redis_url);
  if (!pool) return std::unexpected(Fatal{"failed to create Redis pool", std::move(pool.error())});
  redis_pool_.emplace(std::move(*pool));
  return {};
}

boost::asio::awaitable<Result<std::uint64_t>> ServiceComponents::initial_load() {
  // Needs create_rpc_pool, which makes the endpoints, and create_redis_pool to have run.
  co_return co_await load_endpoints_->load(*redis_pool_);
}

JoinHandle ServiceComponents::spawn_refresh(std::uint64_t interval_secs) {
  return runtime_.tasks().spawn("deposit-address refresh",
                                periodic_gpa_refresh(load_endpoints_, *redis_pool_, interval_secs),
                                TaskKind::LongRunning);
}

JoinHandle ServiceComponents::spawn_poller(StartPoint start, SqlitePool sqlite_pool,
                                           std::string db_commitment) {
  // Moving out of an optional leaves it engaged with a moved-from sender, so reset() empties it
  // and this object keeps no sending end. Another call would need create_block_channel again
  // first.
  BlockSender sender = std::move(*block_sender_);
  block_sender_.reset();
  return runtime_.tasks().spawn(
      "poller",
      poll_blocks_with_channel(*rpc_pool_, start.slot, std::move(start.revisit), std::move(sender),
                               sdk::CommitmentConfig{sdk::CommitmentLevel::Finalized},
                               service_poller_records(std::move(sqlite_pool), std::move(db_commitment)),
                               PollerSettings{}, retry_lane_),
      TaskKind::LongRunning);
}

JoinHandle ServiceComponents::spawn_parser(SqlitePool sqlite_pool, std::string db_commitment) {
  // The same hand-over as in spawn_poller, here for the receiving end and the publisher, so both
  // create_block_channel and create_publisher must come before it.
  BlockReceiver receiver = std::move(*block_receiver_);
  block_receiver_.reset();
  common::AmqpPublisher publisher = std::move(*publisher_);
  publisher_.reset();
  return runtime_.tasks().spawn(
      "parser",
      consume_blocks_and_publish(std::move(receiver), std::move(publisher), std::move(sqlite_pool),
                                 std::move(db_commitment), *redis_pool_, *rpc_pool_, retry_lane_),
      TaskKind::LongRunning);
}

}  // namespace korbal::indexer
