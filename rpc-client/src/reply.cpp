/*
 * Parses a JSON-RPC reply body and sorts it three ways: a value, an Http error when the body is
 * not JSON or not an object, or an RpcError when it carries an error object. read_reply does the
 * sorting and asks read_error_data for typed details of two error codes. The errors leave here
 * with no request in them, so callers that know the request set it afterwards.
 */
#include "reply.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "korbal_base/control_text.hpp"
#include "korbal_base/log.hpp"
#include "korbal_rpc_client_api/response.hpp"
#include "korbal_sdk/debug.hpp"
#include "korbal_sdk/json/read.hpp"

namespace korbal_rpc_client::detail {

namespace json = boost::json;
namespace sdk = korbal::sdk;
using korbal::sdk::json::Node;
using korbal_rpc_client_api::HttpError;
using korbal_rpc_client_api::NodeUnhealthyErrorData;
using korbal_rpc_client_api::RpcError;
using korbal_rpc_client_api::RpcErrorData;
using korbal_rpc_client_api::RpcErrorObject;
using korbal_rpc_client_api::RpcSimulateTransactionResult;
using korbal_rpc_client_api::client_error::Error;
using korbal_rpc_client_api::client_error::ErrorKind;

namespace {

std::unexpected<Error> rpc_failure(RpcError e) {
  return std::unexpected(Error{std::nullopt, ErrorKind{ErrorKind::RpcError{std::move(e)}}});
}

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = korbal::log::target("korbal_rpc_client::http_sender");
  return l;
}

// The code alone picks the type `data` is read as. Data that does not fit its type gives Empty, so
// bad details never hide the server's code and message.
RpcErrorData read_error_data(std::int64_t code, Node data) {
  if (code == -32002) {
    // Unreadable preflight data is dropped with one DEBUG line.
    auto d = sdk::json::read_as<RpcSimulateTransactionResult>(data);
    if (d) return RpcErrorData{RpcErrorData::SendTransactionPreflightFailure{std::move(*d)}};
    logger()->debug("Failed to deserialize RpcSimulateTransactionResult: {}",
                    sdk::debug::format(d.error().message));
  } else if (code == -32005) {
    // Unreadable node-unhealthy data is dropped without a word.
    if (auto d = sdk::json::read_as<NodeUnhealthyErrorData>(data))
      return RpcErrorData{RpcErrorData::NodeUnhealthy{d->num_slots_behind}};
  }
  return RpcErrorData{RpcErrorData::Empty{}};
}

}  // namespace

SendResult read_reply(std::string_view body, const std::string& redacted_url) {
  auto parsed = sdk::json::parse(body);
  if (!parsed) return http_failure(HttpError::decode(redacted_url, parsed.error().message));
  json::value& reply = parsed->raw();
  // A body that is just `null` counts as a null result, so this test must come before the object
  // test.
  if (reply.is_null()) return json::value();
  if (!reply.is_object())
    return http_failure(HttpError::decode(redacted_url, "the reply is not a JSON-RPC response object"));
  auto& object = reply.as_object();
  // An error object wins over any "result" beside it. With `"error": null` the result decides.
  if (auto* error = object.if_contains("error"); error && error->is_object()) {
    auto read = sdk::json::read_as<RpcErrorObject>(Node(*error));
    // The server's texts are escaped here, before any log line or row can show them.
    if (!read)
      return rpc_failure(RpcError{RpcError::RpcRequestError{
          korbal::escape_controls("Failed to deserialize RPC error response: " + json::serialize(*error) +
                                  " [" + read.error().message + "]")}});
    // Stands in for a missing "data" member. It is static so that both branches below name a
    // lasting value.
    static const json::value null_value;
    const json::value* data = error->as_object().if_contains("data");
    return rpc_failure(
        RpcError{RpcError::RpcResponseError{read->code, korbal::escape_controls(read->message),
                                            read_error_data(read->code, Node(data ? *data : null_value))}});
  }
  // Moved out of the parsed tree, which is dropped on return.
  if (auto* result = object.if_contains("result")) return std::move(*result);
  // With no "result" member the caller gets null, the same as for `"result": null`.
  return json::value();
}

}  // namespace korbal_rpc_client::detail
