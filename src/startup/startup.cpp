#include "korbal_indexer/startup.hpp"

#include "korbal_base/log.hpp"
#include "korbal_indexer/slot_state_store.hpp"

namespace korbal::indexer {

boost::asio::awaitable<StepResult<>> run_startup(const Config& config, Components& components,
                                                 LatestSlotRetry retry) {
  static const auto log = korbal::log::target("korbal_program_indexer");

  components.create_rpc_pool(config.rpc_urls);

  auto published = co_await components.create_publisher(config.amqp_url, config.events_exchange_name);
  if (!published) co_return std::unexpected(published.error());

  components.create_block_channel();

  auto chosen = co_await choose_start_slot(config.start_slot, config.sqlite_path, config.db_commitment,
                                           components, config.rpc_urls.size(), config.resume_from_db, retry);
  // The source "latest" with nobody to ask would wait for ever.
  if (!chosen) co_return std::unexpected(Fatal{"no RPC URLs configured", std::nullopt});

  if (auto redis = components.create_redis_pool(config.redis_url); !redis)
    co_return std::unexpected(redis.error());

  if (config.rpc_urls.empty()) co_return std::unexpected(Fatal{"no RPC URLs configured", std::nullopt});
  const std::string& first_rpc_url = config.rpc_urls.front();

  auto loaded = co_await components.initial_load(first_rpc_url);
  if (loaded)
    log->info("Initial deposit address load complete: {} accounts", *loaded);
  else
    log->error("Failed initial deposit address load: {}", loaded.error().message());

  if (config.full_gpa_refresh_interval_secs != 0)
    components.spawn_refresh(first_rpc_url, config.full_gpa_refresh_interval_secs);

  // The poller records every listed slot before it fetches it, so the store is set up first.
  auto sqlite_pool = co_await init_sqlite_pool(config.sqlite_path);
  if (!sqlite_pool) co_return std::unexpected(Fatal{"failed to init sqlite", sqlite_pool.error()});

  JoinHandle poller = components.spawn_poller(std::move(*chosen), *sqlite_pool, config.db_commitment);

  JoinHandle parser = components.spawn_parser(std::move(*sqlite_pool), config.db_commitment);

  // How either task ended is not looked at.
  co_await poller.join();
  co_await parser.join();
  co_return StepResult<>{};
}

}  // namespace korbal::indexer
