// Feeding the mirror: the full load, the periodic refresh and the per-account refresh.

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "deposit_address_cache/deposit_address_cache.hpp"
#include "deposit_address_cache/load_failures.hpp"
#include "deposit_address_cache/periodic_timer.hpp"
#include "korbal_base/log.hpp"
#include "korbal_base/runtime.hpp"
#include "korbal_base/url.hpp"
#include "korbal_base/workers.hpp"
#include "korbal_events/program_ids.hpp"
#include "korbal_rpc_client/nonblocking/rpc_client.hpp"

namespace korbal::indexer {

namespace asio = boost::asio;
namespace api = korbal_rpc_client_api;
using korbal_rpc_client::ProgramAccounts;
using korbal_rpc_client::nonblocking::RpcClient;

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

// The accounts of the load are taken only in the encoding asked for, and each one's data only up
// to the layout's size: data past it could not be a deposit-address account, and decoding it
// (compressed data may decode to many times its text) would only cost memory.
sdk::ReplyAccountDecoder deposit_accounts_decoder() {
  return sdk::ReplyAccountDecoder(deposit_accounts_config().account_config.encoding,
                                  p_shared_lib::DepositAddresses::size);
}

// Accounts one writer sends together over one connection.
constexpr std::size_t accounts_per_batch = 64;

// The accounts of one load and the walk over them, shared by its writers.
struct LoadWork {
  std::shared_ptr<const ProgramAccounts> accounts;
  redis::Pool pool;
  // Where the batches are written: the runtime's I/O threads, off the writers' strand (and off the
  // strand of the task that runs the load, as the refresh task does), so that the texts, commands
  // and replies of the batches of many writers are handled on many threads at once.
  asio::any_io_executor writes;
  // The load's read, taken before its request was sent: no record is written over a newer read.
  ReadTicket read;
  std::size_t next = 0;
  std::uint64_t count = 0;
  LoadFailures failures{};

  // The record of the next account in reply order, or none when that one does not decode (it is
  // passed, with its WARN).
  std::optional<p_shared_lib::DepositAddresses> decode_next() {
    auto record = p_shared_lib::DepositAddresses::from_account_data(accounts->data(next));
    if (record) return std::move(*record);
    ++next;
    const std::string_view kind = p_shared_lib::debug_name(record.error());
    failures.note(*cache_log(), "Failed to deserialize deposit address account", kind, std::string(kind));
    return std::nullopt;
  }
};

// One writer: takes the next accounts in reply order and writes them in batches over one
// connection, until none is left. All writers of a load run on one strand and take their owners'
// turns there, the batch's first by waiting for it and every other only when it is free at once:
// so the turns of one owner are taken in reply order, and a writer never waits while it holds one.
// The batch itself is written off the strand, its turns held until it is done.
asio::awaitable<void> load_writer(std::shared_ptr<LoadWork> work) {
  std::vector<p_shared_lib::DepositAddresses> batch;
  std::vector<OwnerTurn> turns;
  while (work->next < work->accounts->size()) {
    batch.clear();
    turns.clear();
    auto first = work->decode_next();
    if (!first) continue;
    ++work->next;
    auto turn = co_await OwnerTurn::take(first->owner());
    if (!turn) co_return;  // cancelled
    batch.push_back(std::move(*first));
    turns.push_back(std::move(*turn));
    while (batch.size() < accounts_per_batch && work->next < work->accounts->size()) {
      auto record = work->decode_next();
      if (!record) continue;
      auto free_turn = OwnerTurn::try_take(record->owner());
      if (!free_turn) break;  // the account stays next, for a writer that waits for its turn
      ++work->next;
      batch.push_back(std::move(*record));
      turns.push_back(std::move(*free_turn));
    }
    auto write = asio::co_spawn(work->writes, upsert_held_to_redis(work->pool, batch, work->read),
                                asio::use_awaitable);
    auto written = co_await std::move(write);
    for (const auto& outcome : written) {
      if (outcome)
        ++work->count;
      else
        work->failures.note(*cache_log(), "Failed to upsert deposit address to Redis",
                            failed_step(outcome.error().message()), outcome.error().message());
    }
  }
}

// Writes the accounts of one load, over as many connections at once as the pool has.
asio::awaitable<std::uint64_t> write_accounts(std::shared_ptr<const ProgramAccounts> accounts,
                                              redis::Pool pool, ReadTicket read) {
  if (accounts->empty()) co_return 0;
  const std::size_t batches = (accounts->size() + accounts_per_batch - 1) / accounts_per_batch;
  const std::size_t writers = std::min(std::max<std::size_t>(1, pool.max_size()), batches);
  const asio::any_io_executor writes = Runtime::of(co_await asio::this_coro::executor).executor();
  auto work =
      std::make_shared<LoadWork>(LoadWork{std::move(accounts), std::move(pool), writes, std::move(read)});
  // The writers share the one strand run_workers gives them; a writer's exception fails the load
  // once every writer has ended.
  auto writer = [work] { return load_writer(work); };
  auto all_done = run_workers(writers, std::move(writer));
  co_await std::move(all_done);
  work->failures.report(*cache_log());
  co_return work->count;
}

}  // namespace

namespace {

// A full load through `client`, its request's failure kept as the client's error.
asio::awaitable<std::expected<std::uint64_t, api::client_error::Error>> load_through(const RpcClient& client,
                                                                                     redis::Pool pool) {
  ReadTicket read = ReadTicket::take();
  auto request =
      client.get_program_accounts_in_place(common::DEPOSIT_ADDRESSES_PROGRAM_ID, deposit_accounts_config(),
                                           full_load_max_body_bytes, deposit_accounts_decoder());
  auto accounts = co_await std::move(request);
  if (!accounts) co_return std::unexpected(std::move(accounts.error()));
  auto held = std::make_shared<const ProgramAccounts>(std::move(*accounts));
  auto writes = write_accounts(std::move(held), std::move(pool), std::move(read));
  const std::uint64_t count = co_await std::move(writes);
  cache_log()->info("Loaded {} deposit addresses into Redis", count);
  co_return count;
}

// The refresh loop over any full load.
using FullLoad = std::function<asio::awaitable<Result<std::uint64_t>>()>;
asio::awaitable<void> refresh_every(FullLoad load, std::chrono::nanoseconds period) {
  PeriodicTimer timer(co_await asio::this_coro::executor, period);
  co_await timer.tick();  // at once: the start-up load has just run
  for (;;) {
    co_await timer.tick();
    auto loaded = co_await load();
    if (loaded)
      service_log()->info("Periodic deposit address GPA refresh complete: {} accounts", *loaded);
    else
      service_log()->error("Failed periodic deposit address GPA refresh: {}", loaded.error().message());
  }
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> initial_load(const RpcClient& client, redis::Pool pool) {
  auto loaded = co_await load_through(client, std::move(pool));
  if (!loaded) co_return std::unexpected(loaded.error().into_error());
  co_return *loaded;
}

asio::awaitable<Result<std::uint64_t>> initial_load(std::string rpc_url, redis::Pool pool) {
  const RpcClient client(std::move(rpc_url));
  co_return co_await initial_load(client, std::move(pool));
}

FullLoadEndpoints::FullLoadEndpoints(common::KorbalRpcPool rpc_pool)
    : rpc_pool_(std::move(rpc_pool)), clients_(rpc_pool_.endpoint_count()) {}

std::shared_ptr<const RpcClient> FullLoadEndpoints::client(std::size_t endpoint) {
  std::lock_guard lock(mutex_);
  auto& client = clients_[endpoint];
  if (!client) client = std::make_shared<const RpcClient>(rpc_pool_.urls()[endpoint]);
  return client;
}

asio::awaitable<Result<std::uint64_t>> FullLoadEndpoints::load(redis::Pool pool) {
  const std::vector<std::size_t> order = rpc_pool_.health().one_at_a_time_order();
  if (order.empty()) co_return std::unexpected(Error("no RPC URLs configured"));
  std::optional<api::client_error::Error> failure;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::size_t endpoint = order[i];
    if (failure)
      cache_log()->warn("The full deposit address load failed at RPC {}, asking RPC {} ({}): {}",
                        order[i - 1] + 1, endpoint + 1, korbal::redact_url(rpc_pool_.urls()[endpoint]),
                        failure->debug());
    const auto sent = std::chrono::steady_clock::now();
    auto loaded = co_await load_through(*client(endpoint), pool);
    if (loaded) co_return *loaded;
    rpc_pool_.health().noted_failure(endpoint, loaded.error(), sent, std::chrono::steady_clock::now());
    failure = std::move(loaded.error());
  }
  co_return std::unexpected(failure->into_error());
}

asio::awaitable<void> periodic_gpa_refresh(std::shared_ptr<FullLoadEndpoints> endpoints, redis::Pool pool,
                                           std::uint64_t interval_secs) {
  auto load = [endpoints = std::move(endpoints), pool = std::move(pool)] { return endpoints->load(pool); };
  co_await refresh_every(std::move(load), saturated_period(interval_secs));
}

asio::awaitable<void> periodic_gpa_refresh_every(std::shared_ptr<const RpcClient> client, redis::Pool pool,
                                                 std::chrono::nanoseconds period) {
  auto load = [client = std::move(client), pool = std::move(pool)] { return initial_load(*client, pool); };
  co_await refresh_every(std::move(load), period);
}

asio::awaitable<Result<void>> try_fetch_pda_and_upsert(const common::KorbalRpcPool& rpc_pool,
                                                       const redis::Pool& redis_pool, sdk::Pubkey pubkey) {
  // Taken before the read is sent: two refreshes of one account write in the order of their reads.
  const ReadTicket read = ReadTicket::take();
  // Data past the layout's size could not be a deposit-address account: its decoding stops one
  // byte past it, so that longer data fails the layout's check below, as any other wrong length.
  auto data =
      co_await rpc_pool.get_account_data(pubkey, std::nullopt, p_shared_lib::DepositAddresses::size + 1);
  if (!data) co_return std::unexpected(std::move(data.error()));
  auto record = p_shared_lib::DepositAddresses::from_account_data(*data);
  if (!record)
    co_return std::unexpected(Error(
        fmt::format("Failed to deserialize DepositAddresses: {}", p_shared_lib::debug_name(record.error()))));
  co_return co_await upsert_to_redis(redis_pool, *record, read);
}

}  // namespace korbal::indexer
