#include "reply.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "korbal_base/log.hpp"

namespace korbal_rpc_client::detail {

namespace json = boost::json;
using korbal_rpc_client_api::HttpError;
using korbal_rpc_client_api::RpcError;
using korbal_rpc_client_api::RpcErrorData;
using korbal_rpc_client_api::client_error::Error;
using korbal_rpc_client_api::client_error::ErrorKind;

namespace {

std::unexpected<Error> rpc_failure(RpcError e) {
  return std::unexpected(Error{std::nullopt, ErrorKind{ErrorKind::RpcError{std::move(e)}}});
}

// Stand-in until the data model's readers are merged.
struct ErrorObject {
  std::int64_t code;
  std::string message;
};
std::expected<ErrorObject, std::string> read_error_object(const json::object& o) {
  const auto* code = o.if_contains("code");
  if (!code) return std::unexpected("missing field `code`");
  const auto* message = o.if_contains("message");
  if (!message) return std::unexpected("missing field `message`");
  if (!code->is_int64() || !message->is_string()) return std::unexpected("invalid type");
  return ErrorObject{code->as_int64(), std::string(message->as_string())};
}

RpcErrorData read_error_data(std::int64_t code, const json::value& data) {
  if (code == -32005 && data.is_object()) {
    RpcErrorData::NodeUnhealthy d;
    if (const auto* n = data.as_object().if_contains("numSlotsBehind"); n && n->is_uint64())
      d.num_slots_behind = n->as_uint64();
    else if (n && n->is_int64() && n->as_int64() >= 0)
      d.num_slots_behind = static_cast<std::uint64_t>(n->as_int64());
    return RpcErrorData{d};
  }
  return RpcErrorData{RpcErrorData::Empty{}};
}

}  // namespace

SendResult read_reply(std::string_view body, const std::string& redacted_url) {
  json::parse_options options;
  options.max_depth = 512;
  json::error_code ec;
  json::value reply = json::parse(body, ec, {}, options);
  if (ec)
    return std::unexpected(
        Error{std::nullopt, ErrorKind{ErrorKind::Http{HttpError::decode(redacted_url, ec.message())}}});
  if (reply.is_null()) return json::value();
  if (!reply.is_object())
    return std::unexpected(Error{std::nullopt, ErrorKind{ErrorKind::Http{HttpError::decode(
                                                   redacted_url, "the reply is not a JSON-RPC response object")}}});
  auto& object = reply.as_object();
  if (auto* error = object.if_contains("error"); error && error->is_object()) {
    auto read = read_error_object(error->as_object());
    if (!read)
      return rpc_failure(RpcError{RpcError::RpcRequestError{"Failed to deserialize RPC error response: " +
                                                            json::serialize(*error) + " [" + read.error() + "]"}});
    const json::value* data = error->as_object().if_contains("data");
    return rpc_failure(RpcError{RpcError::RpcResponseError{read->code, std::move(read->message),
                                                           read_error_data(read->code, data ? *data : json::value())}});
  }
  if (auto* result = object.if_contains("result")) return std::move(*result);
  return json::value();
}

}  // namespace korbal_rpc_client::detail
