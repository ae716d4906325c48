#pragma once
// The real neighbours of the start-up sequence. Not final: a test program replaces a step.

#include <memory>
#include <optional>

#include "deposit_address_cache/deposit_address_cache.hpp"
#include "korbal_amqp/amqp_publisher.hpp"
#include "korbal_redis/pool.hpp"
#include "korbal_rpc_client/nonblocking/rpc_client.hpp"
#include "korbal_rpc_pool/korbal_rpc_pool.hpp"
#include "pipeline/rpc_poller.hpp"
#include "startup/startup.hpp"

namespace korbal::indexer {

class ServiceComponents : public Components {
 public:
  explicit ServiceComponents(Runtime& runtime) : runtime_(runtime) {}

  boost::asio::awaitable<Result<std::uint64_t>> get_slot() override;
  void create_rpc_pool(std::vector<std::string> rpc_urls) override;
  boost::asio::awaitable<StepResult<>> create_publisher(std::string amqp_url,
                                                        std::string events_exchange_name) override;
  void create_block_channel() override;
  StepResult<> create_redis_pool(std::string redis_url) override;
  boost::asio::awaitable<Result<std::uint64_t>> initial_load() override;
  JoinHandle spawn_refresh(std::uint64_t interval_secs) override;
  JoinHandle spawn_poller(StartPoint start, SqlitePool sqlite_pool, std::string db_commitment) override;
  JoinHandle spawn_parser(SqlitePool sqlite_pool, std::string db_commitment) override;

 protected:
  Runtime& runtime_;
  std::optional<common::KorbalRpcPool> rpc_pool_;
  // Built and its exchange declared by create_publisher; the parser task publishes through it.
  std::optional<common::AmqpPublisher> publisher_;
  // The sending end goes to the poller, the receiving end to the parser task.
  std::optional<BlockSender> block_sender_;
  std::optional<BlockReceiver> block_receiver_;
  // Made with the channel: the poller fetches its slots again, the parser hands slots to it.
  std::shared_ptr<RetryLane> retry_lane_;
  // Lent to the start-up load, shared with the refresh task, kept for the parser task.
  std::optional<redis::Pool> redis_pool_;
  // The clients of every full load (the start-up load and the refresh task's), made with the pool.
  std::shared_ptr<FullLoadEndpoints> load_endpoints_;
};

}  // namespace korbal::indexer
