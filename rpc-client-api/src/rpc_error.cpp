/*
 * Renders JSON-RPC failures as a message for people and as a debug form that names each variant
 * and its fields. Both visit the variant, and a response error asks its data for the matching
 * form, so the log lines of a failed preflight end up at the end of the message.
 */
#include "korbal_rpc_client_api/rpc_error.hpp"

#include <fmt/format.h>

#include "debug_text.hpp"

namespace korbal_rpc_client_api {

std::string RpcErrorData::text() const {
  const auto* failure = std::get_if<SendTransactionPreflightFailure>(&value);
  // Data without log lines adds nothing to the message; the order of the tests matters, since each
  // one guards the next access.
  if (!failure || !failure->result.logs || failure->result.logs->empty()) return {};
  const auto& logs = *failure->result.logs;
  std::string out = fmt::format("{} log messages:\n", logs.size());
  // Two lines "a" and "b" give "2 log messages:", then "  a" and "  b", each ended by a line feed.
  for (const auto& line : logs) out.append("  ").append(line).push_back('\n');
  return out;
}

std::string RpcErrorData::debug() const {
  return std::visit(
      detail::Overloaded{
          [](const Empty&) { return std::string("Empty"); },
          [](const SendTransactionPreflightFailure& d) {
            return "SendTransactionPreflightFailure(" + korbal::sdk::debug::format(d.result) + ")";
          },
          [](const NodeUnhealthy& d) {
            return "NodeUnhealthy { num_slots_behind: " + korbal::sdk::debug::format(d.num_slots_behind) +
                   " }";
          },
      },
      value);
}

std::string RpcError::text() const {
  return std::visit(detail::Overloaded{
                        [](const RpcRequestError& e) { return "RPC request error: " + e.text; },
                        [](const RpcResponseError& e) {
                          // The separator is written even when the data has no text, so such a
                          // message ends in "; ", for example "RPC response error -32005: Node is
                          // behind; ".
                          return fmt::format("RPC response error {}: {}; {}", e.code, e.message,
                                             e.data.text());
                        },
                        [](const ParseError& e) { return "parse error: expected " + e.text; },
                        [](const ForUser& e) { return e.text; },
                    },
                    value);
}

std::string RpcError::debug() const {
  return std::visit(
      detail::Overloaded{
          [](const RpcRequestError& e) { return "RpcRequestError(" + detail::debug_quoted(e.text) + ")"; },
          [](const RpcResponseError& e) {
            // Doubled braces are fmt's escape for literal ones. The message is quoted, so quotes
            // and line feeds inside it appear escaped, unlike in text().
            return fmt::format("RpcResponseError {{ code: {}, message: {}, data: {} }}", e.code,
                               detail::debug_quoted(e.message), e.data.debug());
          },
          [](const ParseError& e) { return "ParseError(" + detail::debug_quoted(e.text) + ")"; },
          [](const ForUser& e) { return "ForUser(" + detail::debug_quoted(e.text) + ")"; },
      },
      value);
}

}  // namespace korbal_rpc_client_api
