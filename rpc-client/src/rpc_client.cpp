#include "korbal_rpc_client/nonblocking/rpc_client.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/json/array.hpp>

#include "korbal_rpc_client/http_sender.hpp"

namespace korbal_rpc_client::nonblocking {

namespace asio = boost::asio;
namespace json = boost::json;
using korbal_rpc_client_api::CommitmentConfig;
using korbal_rpc_client_api::RpcMethod;
using korbal_rpc_client_api::RpcRequest;
using korbal_rpc_client_api::client_error::Error;
using korbal_rpc_client_api::client_error::ErrorKind;

RpcClient::RpcClient(std::string url)
    : RpcClient(new_with_timeout_and_commitment(std::move(url), HttpSender::default_timeout,
                                                CommitmentConfig::finalized())) {}

RpcClient RpcClient::new_with_timeout_and_commitment(std::string url, std::chrono::milliseconds timeout,
                                                     CommitmentConfig commitment) {
  auto sender = std::make_unique<HttpSender>(HttpSender::new_with_timeout(std::move(url), timeout));
  return RpcClient(std::move(sender), commitment);
}

asio::awaitable<ClientResult<json::value>> RpcClient::send_raw(RpcRequest request, json::value params) const {
  if (!params.is_array() && !params.is_null()) {
    std::fprintf(stderr, "RpcClient::send: params must be an array or null\n");
    std::abort();
  }
  auto sent = co_await sender_->send(request, std::move(params));
  if (!sent) sent.error().request = request;
  co_return sent;
}

Error RpcClient::json_error(RpcRequest request, std::string message) {
  return Error{request, ErrorKind{ErrorKind::Json{{std::move(message)}}}};
}

asio::awaitable<ClientResult<std::uint64_t>> RpcClient::get_slot() const {
  return get_slot_with_commitment(default_commitment_);
}

asio::awaitable<ClientResult<std::uint64_t>> RpcClient::get_slot_with_commitment(CommitmentConfig commitment) const {
  json::value params = json::array{korbal_rpc_client_api::commitment_json(commitment)};
  co_return co_await send<std::uint64_t>(RpcMethod::GetSlot, std::move(params));
}

asio::awaitable<ClientResult<std::vector<std::uint64_t>>> RpcClient::get_blocks_with_limit(std::uint64_t start_slot,
                                                                                            std::size_t limit) const {
  json::value params = json::array{start_slot, static_cast<std::uint64_t>(limit)};
  co_return co_await send<std::vector<std::uint64_t>>(RpcMethod::GetBlocksWithLimit, std::move(params));
}

}  // namespace korbal_rpc_client::nonblocking
