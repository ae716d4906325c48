/*
 * Builds the block and buffer forms of a call on top of plain send, for senders that do not supply
 * their own. Both pass a failure on unchanged, without setting its request.
 */
#include "korbal_rpc_client/rpc_sender.hpp"

#include <boost/json/serialize.hpp>

namespace korbal_rpc_client {

boost::asio::awaitable<BlockSendResult> RpcSender::send_block(korbal_rpc_client_api::RpcRequest request,
                                                              boost::json::value params,
                                                              std::optional<BlockFetchAdmission> admission) {
  // Given back before the request goes out, so it is not held while the reply is awaited.
  admission.reset();
  auto op = send(request, std::move(params));
  auto sent = co_await std::move(op);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return BlockSendResult(std::in_place, std::in_place_type<boost::json::value>, std::move(*sent));
}

// The size limit is left unnamed and has no effect here.
boost::asio::awaitable<BufferSendResult> RpcSender::send_for_buffer(korbal_rpc_client_api::RpcRequest request,
                                                                    boost::json::value params,
                                                                    std::optional<std::size_t>) {
  auto op = send(request, std::move(params));
  auto sent = co_await std::move(op);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // Wraps the result as a whole reply again, since readers of the buffer expect one: a result of 5
  // becomes {"jsonrpc":"2.0","result":5}.
  const std::string body = R"({"jsonrpc":"2.0","result":)" + boost::json::serialize(*sent) + "}";
  korbal::sdk::ByteBuffer buffer;
  buffer.reserve(body.size());
  buffer.append(body.data(), body.size());
  co_return buffer;
}

}  // namespace korbal_rpc_client
