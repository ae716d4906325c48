#pragma once
// The deposit-address cache: the deposit-addresses program's accounts mirrored into Redis, keyed by
// each account's owner, with a reverse key from every set address back to its owner and one set
// per chain of those reverse keys. Fed by the full load at start-up, the periodic refresh and the
// per-account refresh of accounts that a parsed block touched.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "deposit_address_cache/read_order.hpp"
#include "korbal_base/error.hpp"
#include "korbal_redis/pool.hpp"
#include "korbal_rpc_pool/korbal_rpc_pool.hpp"
#include "korbal_sdk/pubkey.hpp"
#include "p_shared_lib/account.hpp"

namespace korbal_rpc_client::nonblocking {
class RpcClient;
}

namespace korbal::indexer {

// "deposit_address_owner:" + chain + ":" + address.
std::string reverse_lookup_key(std::string_view chain, std::string_view address);

// Writes one record: the owner's hash of its three address texts, and the reverse key and set
// member of each set address. A reverse key of an address the owner no longer has is removed only
// while it still names this owner (its set member also when the key is gone already; a key that is
// not a text is left, with a WARN). Writes of one owner run one at a time within the process, in
// the order they asked for their turn. The whole write runs on the server as one script, in one
// round trip: its commands in their fixed order, the first failing one failing the write with that
// command's own message. The record is the one the read of `read` gave: it is left as it is (a
// success) when a newer read of the owner is written already, and otherwise recorded as written
// once its script has been written to the connection (read_order.hpp): a write lost before that
// (no connection, a write to the connection that failed first) cannot have been applied.
boost::asio::awaitable<Result<void>> upsert_to_redis(const redis::Pool& pool,
                                                     const p_shared_lib::DepositAddresses& record,
                                                     const ReadTicket& read);

// One owner's turn to write, held until dropped: the serialization of upsert_to_redis. Turns of
// one owner are handed out in the order they were asked for.
class OwnerTurn {
 public:
  // Waits for the turn; none when the caller was cancelled meanwhile.
  static boost::asio::awaitable<std::optional<OwnerTurn>> take(const sdk::Pubkey& owner);
  // The turn at once, or none (and nothing queued) when it is held or others wait for it.
  static std::optional<OwnerTurn> try_take(const sdk::Pubkey& owner);

  OwnerTurn(OwnerTurn&&) noexcept;
  OwnerTurn& operator=(OwnerTurn&&) noexcept;
  ~OwnerTurn();

 private:
  struct Held;
  explicit OwnerTurn(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

// Writes records of distinct owners whose turns the caller holds, each as upsert_to_redis writes
// it, over one connection: the scripts of all go together, in one round. A record of an owner
// whose newer read than `read` is written already is left as it is (a success); a record whose
// script was written to the connection notes its read (the server may have applied it even when
// its reply timed out), so that an older refresh still in flight does not write over it. The outcome of each
// record, in order.
boost::asio::awaitable<std::vector<Result<void>>> upsert_held_to_redis(
    const redis::Pool& pool, std::span<const p_shared_lib::DepositAddresses> records, const ReadTicket& read);

// The largest getProgramAccounts reply a full load reads: a million accounts of about 4.6 KB of
// reply each, with room to spare. Other calls keep the transport's own limit.
inline constexpr std::size_t full_load_max_body_bytes = std::size_t{6} << 30;

// The full load, run once at start-up and again by every refresh. Reads every deposit-addresses
// account with one getProgramAccounts request through `client`, the reply read where it lies as a
// compute job (off the runtime's I/O threads), and writes the accounts in batches over as many
// connections at once as the pool has (upsert_held_to_redis), on the runtime's I/O threads
// whatever executor the caller runs on; two records of one owner are written in reply order, and
// none over a newer read of its owner already written (read_order.hpp). An account that fails
// (its decoding or its write) is logged at DEBUG and left out; the load ends with one WARN line
// per kind of failure, its first error and its count (load_failures.hpp). The number of accounts
// written or left for a newer read; fails only when the request fails.
boost::asio::awaitable<Result<std::uint64_t>> initial_load(
    const korbal_rpc_client::nonblocking::RpcClient& client, redis::Pool pool);
// The same through a client of its own for `rpc_url`, dropped at the end.
boost::asio::awaitable<Result<std::uint64_t>> initial_load(std::string rpc_url, redis::Pool pool);

// The full load over every RPC endpoint of a pool, one at a time: a client per endpoint, made when
// first needed and kept for the life of the service. A load asks the endpoints in the order the
// pool gives for calls to one endpoint at a time (those it passes over for block fetches last) and
// goes on to the next whenever its request fails, with a WARN line; each such failure counts
// toward that endpoint's health. Fails only when every endpoint failed, with the last failure.
class FullLoadEndpoints {
 public:
  explicit FullLoadEndpoints(common::KorbalRpcPool rpc_pool);
  boost::asio::awaitable<Result<std::uint64_t>> load(redis::Pool pool);

 private:
  std::shared_ptr<const korbal_rpc_client::nonblocking::RpcClient> client(std::size_t endpoint);

  common::KorbalRpcPool rpc_pool_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<const korbal_rpc_client::nonblocking::RpcClient>> clients_;  // under mutex_
};

// The refresh task: a full load through `endpoints` every `interval_secs` seconds (not 0), the
// first one interval after the start; ticks missed during a long load are skipped. An interval too
// long for the clock means no further load. Never returns.
boost::asio::awaitable<void> periodic_gpa_refresh(std::shared_ptr<FullLoadEndpoints> endpoints,
                                                  redis::Pool pool, std::uint64_t interval_secs);
// The same through one client, with any period.
boost::asio::awaitable<void> periodic_gpa_refresh_every(
    std::shared_ptr<const korbal_rpc_client::nonblocking::RpcClient> client, redis::Pool pool,
    std::chrono::nanoseconds period);

// Fetches one deposit-addresses account through the RPC pool and writes it, unless a read of the
// same owner sent after this one's is written already.
boost::asio::awaitable<Result<void>> try_fetch_pda_and_upsert(const common::KorbalRpcPool& rpc_pool,
                                                              const redis::Pool& redis_pool,
                                                              sdk::Pubkey pubkey);

}  // namespace korbal::indexer
