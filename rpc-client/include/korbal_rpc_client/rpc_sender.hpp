#pragma once
// The transport interface an RPC client holds: one JSON-RPC exchange per call with one endpoint.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "korbal_rpc_client/block_budget.hpp"
#include "korbal_rpc_client_api/client_error.hpp"
#include "korbal_rpc_client_api/request.hpp"
#include "korbal_sdk/block.hpp"
#include "korbal_sdk/block_memory.hpp"

namespace korbal_rpc_client {

// Per-endpoint totals over every call that has ended or been abandoned.
struct RpcTransportStats {
  std::size_t request_count = 0;
  std::chrono::nanoseconds elapsed_time{0};       // from each call's start to its end
  std::chrono::nanoseconds rate_limited_time{0};  // pauses after HTTP 429
};

// The "result" of the reply, or the failure; transport errors carry no request.
using SendResult = std::expected<boost::json::value, korbal_rpc_client_api::client_error::Error>;

// A getBlock outcome: the block when the transport read it straight from the reply, else the
// reply's "result" for the caller to read.
using BlockSendResult = std::expected<std::variant<korbal::sdk::UiConfirmedBlock, boost::json::value>,
                                      korbal_rpc_client_api::client_error::Error>;

// The body of a 2xx reply in the buffer it was received into, for a caller that reads it where it
// lies.
using BufferSendResult = std::expected<korbal::sdk::ByteBuffer, korbal_rpc_client_api::client_error::Error>;

class RpcSender {
 public:
  virtual ~RpcSender() = default;
  virtual boost::asio::awaitable<SendResult> send(korbal_rpc_client_api::RpcRequest request,
                                                  boost::json::value params) = 0;
  // A getBlock exchange; a transport that cannot read blocks itself returns the plain result. An
  // `admission` the caller took on the transport's block budget goes out with the first attempt
  // (a caller that chooses its endpoint only once its fetch is admitted); one that keeps no
  // budget drops it.
  virtual boost::asio::awaitable<BlockSendResult> send_block(
      korbal_rpc_client_api::RpcRequest request, boost::json::value params,
      std::optional<BlockFetchAdmission> admission = std::nullopt);
  // An exchange whose 2xx reply body is handed over unread, in the buffer it was received into,
  // so that a caller reading it in place holds it once; a body longer than `max_body_bytes` (the
  // transport's own limit when none) fails the call. A transport that keeps no bodies gives a
  // reply rebuilt around the result that `send` read.
  virtual boost::asio::awaitable<BufferSendResult> send_for_buffer(korbal_rpc_client_api::RpcRequest request,
                                                                   boost::json::value params,
                                                                   std::optional<std::size_t> max_body_bytes);
  virtual RpcTransportStats get_transport_stats() const = 0;
  virtual std::string url() const = 0;
};

}  // namespace korbal_rpc_client
