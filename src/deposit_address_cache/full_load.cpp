// Feeding the mirror: the full load, the periodic refresh and the per-account refresh.

#include <boost/asio/this_coro.hpp>

#include "korbal_base/log.hpp"
#include "korbal_common/program_ids.hpp"
#include "korbal_indexer/deposit_address_cache.hpp"
#include "korbal_indexer/periodic_timer.hpp"
#include "korbal_rpc_client/nonblocking/rpc_client.hpp"

namespace korbal::indexer {

namespace asio = boost::asio;
namespace api = korbal_rpc_client_api;

namespace {

const std::shared_ptr<spdlog::logger>& cache_log() {
  static const auto logger = korbal::log::target("korbal_program_indexer::deposit_address_cache");
  return logger;
}

const std::shared_ptr<spdlog::logger>& service_log() {
  static const auto logger = korbal::log::target("korbal_program_indexer");
  return logger;
}

// Every account of the program whose first byte (the account kind) is 0, as base64, confirmed.
api::RpcProgramAccountsConfig deposit_accounts_config() {
  api::RpcProgramAccountsConfig config;
  config.filters = std::vector<api::RpcFilterType>{
      {api::Memcmp{0, api::MemcmpEncodedBytes{api::MemcmpEncodedBytes::Bytes{{0}}}}}};
  config.account_config.encoding = sdk::UiAccountEncoding::Base64;
  config.account_config.commitment = api::commitment_of(api::CommitmentLevel::Confirmed);
  return config;
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> initial_load(std::string rpc_url, redis::Pool pool) {
  korbal_rpc_client::nonblocking::RpcClient client(std::move(rpc_url));
  auto accounts = co_await client.get_program_accounts_with_config(common::DEPOSIT_ADDRESSES_PROGRAM_ID,
                                                                   deposit_accounts_config());
  if (!accounts) co_return std::unexpected(accounts.error().into_error());

  std::uint64_t count = 0;
  for (const auto& [pubkey, account] : *accounts) {
    auto record = p_shared_lib::DepositAddresses::from_account_data(account.data);
    if (!record) {
      cache_log()->warn("Failed to deserialize deposit address account: {}",
                        p_shared_lib::debug_name(record.error()));
      continue;
    }
    auto written = co_await upsert_to_redis(pool, *record);
    if (written)
      ++count;
    else
      cache_log()->warn("Failed to upsert deposit address to Redis: {}", written.error().message());
  }
  cache_log()->info("Loaded {} deposit addresses into Redis", count);
  co_return count;
}

asio::awaitable<void> periodic_gpa_refresh_every(std::string rpc_url, redis::Pool pool,
                                                 std::chrono::nanoseconds period) {
  PeriodicTimer timer(co_await asio::this_coro::executor, period);
  co_await timer.tick();  // at once: the start-up load has just run
  for (;;) {
    co_await timer.tick();
    auto loaded = co_await initial_load(rpc_url, pool);
    if (loaded)
      service_log()->info("Periodic deposit address GPA refresh complete: {} accounts", *loaded);
    else
      service_log()->error("Failed periodic deposit address GPA refresh: {}", loaded.error().message());
  }
}

asio::awaitable<void> periodic_gpa_refresh(std::string rpc_url, redis::Pool pool,
                                           std::uint64_t interval_secs) {
  co_await periodic_gpa_refresh_every(std::move(rpc_url), std::move(pool),
                                      std::chrono::seconds(static_cast<std::int64_t>(interval_secs)));
}

asio::awaitable<Result<void>> try_fetch_pda_and_upsert(const common::KorbalRpcPool& rpc_pool,
                                                       const redis::Pool& redis_pool, sdk::Pubkey pubkey) {
  auto data = co_await rpc_pool.get_account_data(pubkey, std::nullopt);
  if (!data) co_return std::unexpected(std::move(data.error()));
  auto record = p_shared_lib::DepositAddresses::from_account_data(*data);
  if (!record)
    co_return std::unexpected(Error(
        fmt::format("Failed to deserialize DepositAddresses: {}", p_shared_lib::debug_name(record.error()))));
  co_return co_await upsert_to_redis(redis_pool, *record);
}

}  // namespace korbal::indexer
