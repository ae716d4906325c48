#pragma once
// The JSON-RPC method of a call: one of the chain's named methods, or a custom method text.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace boost::json {
class value;
}

namespace korbal_rpc_client_api {

enum class RpcMethod : std::uint8_t {
  Custom,
#define KORBAL_RPC_METHOD(member, wire) member,
#include "korbal_rpc_client_api/rpc_methods.def"
#undef KORBAL_RPC_METHOD
};

// One row of the method table: the member and its two names.
struct RpcMethodInfo {
  RpcMethod method;
  std::string_view wire_name;   // what goes into the envelope's "method"
  std::string_view debug_name;  // the member name
};

inline constexpr std::array rpc_methods{
#define KORBAL_RPC_METHOD(member, wire) RpcMethodInfo{RpcMethod::member, wire, #member},
#include "korbal_rpc_client_api/rpc_methods.def"
#undef KORBAL_RPC_METHOD
};

class RpcRequest {
 public:
  // A named method. `Custom` needs its text: use `custom`.
  constexpr RpcRequest(RpcMethod method) : method_(method) {}  // NOLINT: a method is a request

  // A method outside the table; `method` must outlive every use (a literal, typically).
  static constexpr RpcRequest custom(std::string_view method) {
    return RpcRequest(RpcMethod::Custom, method);
  }

  constexpr RpcMethod method() const { return method_; }

  // The method name on the wire (the text form).
  std::string_view wire_name() const;

  // The member name; for a custom method the record Custom { method: "..." }.
  std::string debug() const;

  // The request envelope: "jsonrpc", "id", "method", "params", in this order.
  boost::json::value build_request_json(std::uint64_t id, boost::json::value params) const;

  friend bool operator==(const RpcRequest&, const RpcRequest&) = default;

 private:
  constexpr RpcRequest(RpcMethod method, std::string_view custom) : method_(method), custom_(custom) {}

  RpcMethod method_;
  std::string_view custom_;
};

}  // namespace korbal_rpc_client_api
