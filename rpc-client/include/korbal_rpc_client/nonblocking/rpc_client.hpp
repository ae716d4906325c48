#pragma once
// The JSON-RPC client of one endpoint: builds each call's parameters, sends them through its
// transport and reads the result into a typed value. A client never changes after construction,
// so any number of calls may run on it at once; holders share it through a shared pointer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "korbal_rpc_client/program_accounts.hpp"
#include "korbal_rpc_client/rpc_sender.hpp"
#include "korbal_rpc_client_api/client_error.hpp"
#include "korbal_rpc_client_api/config.hpp"
#include "korbal_rpc_client_api/request.hpp"
#include "korbal_rpc_client_api/response.hpp"
#include "korbal_sdk/account.hpp"
#include "korbal_sdk/block.hpp"
#include "korbal_sdk/pubkey.hpp"

namespace korbal_rpc_client::nonblocking {

template <class T>
using ClientResult = std::expected<T, korbal_rpc_client_api::client_error::Error>;

class RpcClient {
 public:
  // A client for `url` with a 30-second request timeout and the default commitment finalized.
  explicit RpcClient(std::string url);
  static RpcClient new_with_timeout_and_commitment(std::string url, std::chrono::milliseconds timeout,
                                                   korbal_rpc_client_api::CommitmentConfig commitment);
  RpcClient(std::unique_ptr<RpcSender> sender, korbal_rpc_client_api::CommitmentConfig commitment)
      : sender_(std::move(sender)), default_commitment_(commitment) {}

  const korbal_rpc_client_api::CommitmentConfig& commitment() const { return default_commitment_; }
  std::string url() const { return sender_->url(); }
  RpcTransportStats get_transport_stats() const { return sender_->get_transport_stats(); }

  boost::asio::awaitable<ClientResult<std::uint64_t>> get_slot() const;
  boost::asio::awaitable<ClientResult<std::uint64_t>> get_slot_with_commitment(
      korbal_rpc_client_api::CommitmentConfig commitment) const;
  boost::asio::awaitable<ClientResult<std::vector<std::uint64_t>>> get_blocks_with_limit(
      std::uint64_t start_slot, std::size_t limit) const;
  // `admission`: one taken on the transport's block budget, for the first attempt (rpc_sender.hpp).
  boost::asio::awaitable<ClientResult<korbal::sdk::UiConfirmedBlock>> get_block_with_config(
      std::uint64_t slot, korbal_rpc_client_api::RpcBlockConfig config,
      std::optional<BlockFetchAdmission> admission = std::nullopt) const;
  // The account in encoding base64+zstd at `commitment`; absent when the endpoint has none or its
  // data or owner does not decode. `decoder` bounds the data (an account it refuses is one whose
  // data does not decode).
  boost::asio::awaitable<ClientResult<korbal_rpc_client_api::Response<std::optional<korbal::sdk::Account>>>>
  get_account_with_commitment(korbal::sdk::Pubkey pubkey, korbal_rpc_client_api::CommitmentConfig commitment,
                              korbal::sdk::ReplyAccountDecoder decoder = {}) const;
  boost::asio::awaitable<ClientResult<korbal_rpc_client_api::Response<std::optional<korbal::sdk::Account>>>>
  get_account_with_config(korbal::sdk::Pubkey pubkey, korbal_rpc_client_api::RpcAccountInfoConfig config,
                          korbal::sdk::ReplyAccountDecoder decoder = {}) const;
  // The program's accounts in reply order; a configuration without commitment gets the client's.
  boost::asio::awaitable<ClientResult<std::vector<std::pair<korbal::sdk::Pubkey, korbal::sdk::Account>>>>
  get_program_accounts_with_config(korbal::sdk::Pubkey program_id,
                                   korbal_rpc_client_api::RpcProgramAccountsConfig config) const;
  // The same call with the accounts read where the reply body lies (the outcome and every error
  // as above), from a reply body of at most `max_body_bytes` (the transport's own limit when none):
  // a large reply is held once, not beside a copy of every account. `decoder` bounds the accounts'
  // data (an account it refuses is one whose data does not decode).
  boost::asio::awaitable<ClientResult<ProgramAccounts>> get_program_accounts_in_place(
      korbal::sdk::Pubkey program_id, korbal_rpc_client_api::RpcProgramAccountsConfig config,
      std::optional<std::size_t> max_body_bytes = std::nullopt,
      korbal::sdk::ReplyAccountDecoder decoder = {}) const;

  // Sends `params` (a JSON array) and reads the reply's result as T; a result that does not fit
  // is a `Json` error. Either error carries `request`. Defined in rpc_client.cpp, where it is
  // instantiated for a raw boost::json::value and the results the client reads, so that callers
  // do not compile the readers.
  template <class T>
  boost::asio::awaitable<ClientResult<T>> send(korbal_rpc_client_api::RpcRequest request,
                                               boost::json::value params) const;

 private:
  // The reading of a getProgramAccounts reply body, run as a compute job.
  struct ProgramAccountsRead {
    korbal::sdk::ByteBuffer body;
    std::string redacted_url;
    korbal::sdk::ReplyAccountDecoder decoder;
    ClientResult<ProgramAccounts> operator()();
  };

  boost::asio::awaitable<ClientResult<boost::json::value>> send_raw(korbal_rpc_client_api::RpcRequest request,
                                                                    boost::json::value params) const;
  static korbal_rpc_client_api::client_error::Error json_error(korbal_rpc_client_api::RpcRequest request,
                                                               std::string message);

  std::unique_ptr<RpcSender> sender_;
  korbal_rpc_client_api::CommitmentConfig default_commitment_;
};

// Keys and decoded accounts, in order; the first entry that does not decode fails the whole list.
ClientResult<std::vector<std::pair<korbal::sdk::Pubkey, korbal::sdk::Account>>> parse_keyed_accounts(
    const std::vector<korbal_rpc_client_api::RpcKeyedAccount>& accounts,
    korbal_rpc_client_api::RpcRequest request, korbal::sdk::ReplyAccountDecoder decoder = {});

}  // namespace korbal_rpc_client::nonblocking
