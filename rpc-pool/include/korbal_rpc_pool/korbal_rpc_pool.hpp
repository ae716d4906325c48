#pragma once
// The service's chain reads over every configured RPC endpoint: one client per endpoint URL.
// The latest slot, the slot listing and account data are asked of every endpoint at once and the
// first success is taken, so one slow or failing endpoint neither delays nor breaks them; a block
// is fetched from the first endpoint while it delivers (endpoint_health.hpp), and raced over all
// of them when that failed. Copies are cheap and share the clients and the endpoints' health.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korbal_base/error.hpp"
#include "korbal_rpc_client/nonblocking/rpc_client.hpp"
#include "korbal_rpc_client_api/config.hpp"
#include "korbal_rpc_pool/endpoint_health.hpp"

namespace korbal::common {

class KorbalRpcPool {
 public:
  using RpcClient = korbal_rpc_client::nonblocking::RpcClient;
  using CommitmentConfig = korbal_rpc_client_api::CommitmentConfig;

  // One client per URL, in list order, each with a 30-second timeout and the default commitment
  // confirmed. Sends nothing; an empty list gives a pool whose reads fail.
  KorbalRpcPool(std::vector<std::string> urls, std::uint32_t reserved_count,
                std::chrono::nanoseconds reserved_interval, std::string reserved_text,
                EndpointHealthSettings health_settings = {});

  std::size_t endpoint_count() const { return clients_.size(); }
  const std::vector<std::string>& urls() const { return urls_; }

  // The chain's current slot (each client's default commitment), first success wins.
  boost::asio::awaitable<Result<std::uint64_t>> get_slot() const;
  // The slots with blocks from `start_slot` on, at most `limit`, first success wins; a listing
  // that fails slot_listing_fault is its endpoint's failure (one WARN naming the fault). The
  // commitment is taken but not sent: the listing request carries the start slot and the limit
  // alone, the same request for every commitment, and each endpoint lists at its own default; the
  // poller then asks for every listed block at the commitment it wants.
  boost::asio::awaitable<Result<std::vector<std::uint64_t>>> get_blocks_with_limit_with_commitment(
      std::uint64_t start_slot, std::size_t limit, CommitmentConfig commitment) const;
  // The block of `slot` from the first endpoint that is not passed over (the first endpoint while
  // it delivers, endpoint_health.hpp): parsed JSON encoding, full transaction details, no rewards,
  // transaction version 0. The endpoint is chosen once the fetch is admitted on the block budget,
  // so that fetches waiting for memory go where the health says when their request can go out.
  // When a passed-over endpoint is due for a probe, the block is asked of it first, and of the
  // chosen endpoint too once the probe has not delivered within the hedge; the first block wins.
  boost::asio::awaitable<Result<korbal::sdk::UiConfirmedBlock>> get_block(std::uint64_t slot,
                                                                          CommitmentConfig commitment) const;
  // The same request to endpoint `endpoint` alone (below endpoint_count()).
  boost::asio::awaitable<Result<korbal::sdk::UiConfirmedBlock>> get_block_from(
      std::size_t endpoint, std::uint64_t slot, CommitmentConfig commitment) const;
  // The same request to every endpoint at once, first block wins: for the retries of a fetch
  // that failed, so that a silent endpoint costs one request timeout, not one per endpoint.
  boost::asio::awaitable<Result<korbal::sdk::UiConfirmedBlock>> get_block_from_any(
      std::uint64_t slot, CommitmentConfig commitment) const;
  // The health of the endpoints' block fetches, which calls made to one endpoint at a time (the
  // full load) ask for their order and report their failures to.
  EndpointHealth& health() const { return *health_; }

  // The data bytes of the account, from the first endpoint that has it; an absent commitment
  // means confirmed. An answer without the account does not count. Data is decoded no further
  // than `max_data_bytes`: longer data comes back cut there (base58 data, which cannot be decoded
  // in part, does not count), so a caller that passes one byte more than the longest data it takes
  // tells longer data by its length.
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> get_account_data(
      korbal::sdk::Pubkey pubkey, std::optional<CommitmentConfig> commitment,
      std::optional<std::size_t> max_data_bytes = std::nullopt) const;

 private:
  // One endpoint's getBlock, its failure logged at DEBUG, its outcome noted in `health`.
  // `admission`: the fetch's, taken on the block budget, when the caller took it (its first attempt
  // then waits for none).
  static boost::asio::awaitable<korbal_rpc_client::nonblocking::ClientResult<korbal::sdk::UiConfirmedBlock>>
  block_of(std::shared_ptr<const RpcClient> client, std::shared_ptr<EndpointHealth> health,
           std::size_t endpoint, std::uint64_t slot, CommitmentConfig commitment,
           std::optional<korbal_rpc_client::BlockFetchAdmission> admission, bool probe = false);
  // A probe of `probe`, on `admission`, hedged against `next`: see get_block.
  boost::asio::awaitable<Result<korbal::sdk::UiConfirmedBlock>> probed_block(
      std::size_t probe, std::size_t next, std::uint64_t slot, CommitmentConfig commitment,
      korbal_rpc_client::BlockFetchAdmission admission) const;

  std::vector<std::shared_ptr<const RpcClient>> clients_;
  std::vector<std::string> urls_;
  std::shared_ptr<EndpointHealth> health_;
  // Kept as given; no read uses them.
  std::uint32_t reserved_count_;
  std::chrono::nanoseconds reserved_interval_;
  std::string reserved_text_;
  std::optional<std::string> reserved_optional_text_;
};

}  // namespace korbal::common
