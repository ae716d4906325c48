// The body of a JSON-RPC reply: the reply reader (result or typed error, with the error data it
// recognises), then the result read as the context-wrapped forms the client asks for, whose context
// carries the API version; and the version parser on the raw text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korbal_rpc_client_api/response.hpp"
#include "korbal_sdk/json/read.hpp"
#include "reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace api = korbal_rpc_client_api;
  using korbal::sdk::json::Node;
  using korbal::sdk::json::read_as;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)api::parse_api_version(text);
  auto reply = korbal_rpc_client::detail::read_reply(text, "http://127.0.0.1:8899");
  if (!reply) {
    (void)reply.error().text();
    (void)reply.error().debug();
    return 0;
  }
  Node result(*reply);
  (void)read_as<api::RpcAccountInfoResponse>(result);
  (void)read_as<api::RpcProgramAccountsResult>(result);
  (void)read_as<api::Response<std::uint64_t>>(result);
  (void)read_as<api::RpcBlockhash>(result);
  (void)read_as<std::vector<std::uint64_t>>(result);
  return 0;
}
