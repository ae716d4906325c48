#pragma once
// The deposit-address cache: the deposit-addresses program's accounts mirrored into Redis, keyed by
// each account's owner, with a reverse key from every set address back to its owner and one set
// per chain of those reverse keys. Fed by the full load at start-up, the periodic refresh and the
// per-account refresh of accounts that a parsed block touched.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korbal_base/error.hpp"
#include "korbal_common/korbal_rpc_pool.hpp"
#include "korbal_redis/pool.hpp"
#include "korbal_sdk/pubkey.hpp"
#include "p_shared_lib/account.hpp"

namespace korbal::indexer {

// "deposit_address_owner:" + chain + ":" + address.
std::string reverse_lookup_key(std::string_view chain, std::string_view address);

// Writes one record: the owner's hash of its three address texts, and the reverse key and set
// member of each set address. A reverse key of an address the owner no longer has is removed only
// while it still names this owner. Writes of one owner run one at a time within the process.
boost::asio::awaitable<Result<void>> upsert_to_redis(const redis::Pool& pool,
                                                     const p_shared_lib::DepositAddresses& record);

// Reads every deposit-addresses account with one getProgramAccounts request to `rpc_url` and writes
// each, one after another. The number of accounts written; fails only when the request fails.
boost::asio::awaitable<Result<std::uint64_t>> initial_load(std::string rpc_url, redis::Pool pool);

// The refresh task: a full load every `interval_secs` seconds (not 0), the first one interval after
// the start; ticks missed during a long load are skipped. Never returns.
boost::asio::awaitable<void> periodic_gpa_refresh(std::string rpc_url, redis::Pool pool,
                                                  std::uint64_t interval_secs);
// The same with any period.
boost::asio::awaitable<void> periodic_gpa_refresh_every(std::string rpc_url, redis::Pool pool,
                                                        std::chrono::nanoseconds period);

// Fetches one deposit-addresses account through the RPC pool and writes it.
boost::asio::awaitable<Result<void>> try_fetch_pda_and_upsert(const common::KorbalRpcPool& rpc_pool,
                                                              const redis::Pool& redis_pool,
                                                              sdk::Pubkey pubkey);

}  // namespace korbal::indexer
