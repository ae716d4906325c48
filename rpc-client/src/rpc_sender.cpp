#include "korbal_rpc_client/rpc_sender.hpp"

#include <boost/json/serialize.hpp>

namespace korbal_rpc_client {

boost::asio::awaitable<BodySendResult> RpcSender::send_for_body(korbal_rpc_client_api::RpcRequest request,
                                                                boost::json::value params,
                                                                std::optional<std::size_t>) {
  auto op = send(request, std::move(params));
  auto sent = co_await std::move(op);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return R"({"jsonrpc":"2.0","result":)" + boost::json::serialize(*sent) + "}";
}

boost::asio::awaitable<BufferSendResult> RpcSender::send_for_buffer(
    korbal_rpc_client_api::RpcRequest request, boost::json::value params,
    std::optional<std::size_t> max_body_bytes) {
  auto op = send_for_body(request, std::move(params), max_body_bytes);
  auto body = co_await std::move(op);
  if (!body) co_return std::unexpected(std::move(body.error()));
  korbal::sdk::ByteBuffer buffer;
  buffer.reserve(body->size());
  buffer.append(body->data(), body->size());
  co_return buffer;
}

}  // namespace korbal_rpc_client
