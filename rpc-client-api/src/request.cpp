/*
 * Gives a request its method name on the wire, its debug form and its JSON-RPC envelope. Named
 * methods are looked up in a table by enum value, while a custom method carries its own text.
 */
#include "korbal_rpc_client_api/request.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "debug_text.hpp"

namespace korbal_rpc_client_api {
namespace {

// Callers must deal with Custom first, as its index would wrap below zero.
const RpcMethodInfo& info(RpcMethod method) {
  // The table starts at the first named member; Custom has no row.
  return rpc_methods[static_cast<std::size_t>(method) - 1];
}

}  // namespace

std::string_view RpcRequest::wire_name() const {
  if (method_ == RpcMethod::Custom) return custom_;
  return info(method_).wire_name;
}

std::string RpcRequest::debug() const {
  if (method_ == RpcMethod::Custom) return "Custom { method: " + detail::debug_quoted(custom_) + " }";
  return std::string(info(method_).debug_name);
}

// Members are kept in insertion order, so the serialized text has a fixed layout.
boost::json::value RpcRequest::build_request_json(std::uint64_t id, boost::json::value params) const {
  boost::json::object envelope;
  envelope.reserve(4);
  envelope.emplace("jsonrpc", "2.0");
  envelope.emplace("id", id);
  envelope.emplace("method", wire_name());
  envelope.emplace("params", std::move(params));
  return envelope;
}

}  // namespace korbal_rpc_client_api
