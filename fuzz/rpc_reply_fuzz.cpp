// The body of a JSON-RPC reply: the reply reader (result or typed error, with the error data it
// recognises), then the result read as the context-wrapped forms the client asks for; and the
// version parser on the raw text. Properties:
// - a version that parses is written back (MAJOR.MINOR.PATCH[-PRE][+BUILD]) as the same text;
// - the server's texts in an error (its message, or the unreadable error object) hold no control
//   character, whatever the body;
// - the input as the result of a reply comes back as the same JSON value whenever it parses alone;
// - the input as the message of an error object comes back unchanged when it holds no control
//   character (and escaped otherwise), with the object's code.

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "check.hpp"
#include "korbal_base/control_text.hpp"
#include "korbal_rpc_client_api/response.hpp"
#include "korbal_rpc_client_api/rpc_error.hpp"
#include "korbal_sdk/json/read.hpp"
#include "reply.hpp"

namespace {

namespace api = korbal_rpc_client_api;
using korbal::fuzz::check;

const std::string url = "http://127.0.0.1:8899";

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ".") + id;
  return out;
}

void version_round_trip(std::string_view text) {
  auto version = api::parse_api_version(text);
  if (!version) {
    check(!version.error().empty(), "a version refused without a message", text);
    return;
  }
  std::string written = std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
                        std::to_string(version->patch);
  if (!version->pre.empty()) written += "-" + joined(version->pre);
  if (!version->build.empty()) written += "+" + joined(version->build);
  check(written == text, "a version written back differs", written);
}

// The error object's texts that came from the server, when the reply is one.
const api::RpcError* rpc_error(const korbal_rpc_client::SendResult& reply) {
  if (reply) return nullptr;
  const auto* kind = std::get_if<api::client_error::ErrorKind::RpcError>(&reply.error().kind.value);
  return kind ? &kind->error : nullptr;
}

void texts_escaped(const korbal_rpc_client::SendResult& reply, std::string_view body) {
  const api::RpcError* error = rpc_error(reply);
  if (!error) return;
  if (const auto* response = std::get_if<api::RpcError::RpcResponseError>(&error->value))
    check(!korbal::has_controls(response->message), "an error message with a control character", body);
  if (const auto* request = std::get_if<api::RpcError::RpcRequestError>(&error->value))
    check(!korbal::has_controls(request->text), "an unreadable error object shown with a control character",
          body);
}

void result_round_trip(std::string_view text) {
  if (text.size() > 65536) return;  // well inside the parse's memory floor, for text and reply alike
  auto alone = korbal::sdk::json::parse(text, korbal::sdk::json::max_parse_depth - 1);
  if (!alone) return;
  std::string body = R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(text) + "}";
  auto reply = korbal_rpc_client::detail::read_reply(body, url);
  check(reply.has_value(), "a reply with a readable result refused", reply ? "" : reply.error().debug());
  check(*reply == alone->raw(), "a result came back changed", boost::json::serialize(*reply));
}

void message_round_trip(std::string_view text) {
  const std::int64_t code = -32000 - static_cast<std::int64_t>(text.size() % 8);
  std::string body = R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
                     boost::json::serialize(boost::json::string(text)) + "}}";
  auto reply = korbal_rpc_client::detail::read_reply(body, url);
  check(!reply.has_value(), "an error object read as a result", body);
  texts_escaped(reply, body);
  if (korbal::has_controls(text)) return;  // well-formed UTF-8 without controls from here on
  const api::RpcError* error = rpc_error(reply);
  const auto* response = error ? std::get_if<api::RpcError::RpcResponseError>(&error->value) : nullptr;
  check(response != nullptr, "an error object not read as the endpoint's error", reply.error().debug());
  check(response->code == code, "an error object's code changed", body);
  check(response->message == text, "an error message without controls came back changed", response->message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korbal::sdk::json::Node;
  using korbal::sdk::json::read_as;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  version_round_trip(text);
  auto reply = korbal_rpc_client::detail::read_reply(text, url);
  texts_escaped(reply, text);
  if (!reply) {
    (void)reply.error().text();
    (void)reply.error().debug();
  } else {
    Node result(*reply);
    (void)read_as<api::RpcAccountInfoResponse>(result);
    (void)read_as<api::RpcProgramAccountsResult>(result);
    (void)read_as<api::Response<std::uint64_t>>(result);
    (void)read_as<api::RpcBlockhash>(result);
    (void)read_as<std::vector<std::uint64_t>>(result);
  }
  result_round_trip(text);
  message_round_trip(text);
  return 0;
}
