/*
 * Pins the exact wording of client errors: the message, the debug form and the chain of causes.
 * The first two tests run tables of errors against expected strings, with the second devoted to
 * preflight failures and their log lines. The last one turns errors into general ones and compares
 * the whole chain.
 */
#include "korbal_rpc_client_api/client_error.hpp"

#include <gtest/gtest.h>

namespace korbal_rpc_client_api::client_error {
namespace {

// Wraps an RPC error as a client error, without a request unless one is given.
Error rpc(const RpcError& e, std::optional<RpcRequest> request = std::nullopt) {
  return Error{request, ErrorKind{ErrorKind::RpcError{e}}};
}

// Covers both states of the request (absent, named, custom) and several kinds of error. The
// strings are compared whole, so a change to spacing, field order or escaping in either form fails
// here.
TEST(ClientError, TextAndDebugForms) {
  struct Case {
    Error error;
    std::string text;
    std::string debug;
  };
  // The first case has quotes in its message: text() keeps them as they are and debug() escapes
  // them. It also shows that a NodeUnhealthy value adds nothing to the text after "; " although
  // the debug form prints its 42 slots. The "bad\n" case does the same for a line feed, which the
  // raw string expects as a backslash and an n.
  const Case cases[] = {
      {rpc(RpcError{
           RpcError::RpcResponseError{-32005, "Node is \"behind\"", {RpcErrorData::NodeUnhealthy{42}}}}),
       "RPC response error -32005: Node is \"behind\"; ",
       R"(Error { request: None, kind: RpcError(RpcResponseError { code: -32005, message: "Node is \"behind\"", data: NodeUnhealthy { num_slots_behind: Some(42) } }) })"},
      {rpc(RpcError{RpcError::ForUser{"AccountNotFound: pubkey=abc"}}, RpcRequest(RpcMethod::GetAccountInfo)),
       "AccountNotFound: pubkey=abc",
       R"(Error { request: Some(GetAccountInfo), kind: RpcError(ForUser("AccountNotFound: pubkey=abc")) })"},
      {rpc(RpcError{RpcError::ParseError{"slot"}}, RpcRequest::custom("getX")), "parse error: expected slot",
       R"(Error { request: Some(Custom { method: "getX" }), kind: RpcError(ParseError("slot")) })"},
      {rpc(RpcError{RpcError::RpcRequestError{"bad\n"}}), "RPC request error: bad\n",
       R"(Error { request: None, kind: RpcError(RpcRequestError("bad\n")) })"},
      {Error{std::nullopt, ErrorKind{ErrorKind::Custom{"x"}}}, "Custom: x",
       R"(Error { request: None, kind: Custom("x") })"},
      {Error{std::nullopt, ErrorKind{ErrorKind::Middleware{korbal::Error("outer", korbal::Error("inner"))}}},
       "Middleware: outer", R"(Error { request: None, kind: Middleware(outer: inner) })"},
      {Error{RpcRequest(RpcMethod::GetBlock),
             ErrorKind{ErrorKind::Http{HttpError::status_failure("https://rpc.example:8899", 502)}}},
       "HTTP status server error (502 Bad Gateway) for url (https://rpc.example:8899)",
       R"(Error { request: Some(GetBlock), kind: Http(HttpError { kind: Status, url: "https://rpc.example:8899", status: Some(502), source: None }) })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ClientError, PreflightFailureShowsItsLogLines) {
  // Builds a response error whose simulation result has only logs and units_consumed set, so the
  // other fields must print as None.
  auto preflight = [](std::optional<std::vector<std::string>> logs) {
    RpcSimulateTransactionResult result;
    result.logs = std::move(logs);
    result.units_consumed = 7;
    return rpc(RpcError{RpcError::RpcResponseError{
        -32002, "Transaction simulation failed", {RpcErrorData::SendTransactionPreflightFailure{result}}}});
  };
  struct Case {
    Error error;
    std::string text;
    std::string debug;
  };
  // The three cases separate two log lines, an empty list and no list. The last two share the same
  // text, ending in "; ", and can be told apart only in the debug form, as Some([]) and None.
  const Case cases[] = {
      {preflight(std::vector<std::string>{"a", "b"}),
       "RPC response error -32002: Transaction simulation failed; 2 log messages:\n  a\n  b\n",
       R"(Error { request: None, kind: RpcError(RpcResponseError { code: -32002, message: "Transaction simulation failed", data: SendTransactionPreflightFailure(RpcSimulateTransactionResult { err: None, logs: Some(["a", "b"]), accounts: None, units_consumed: Some(7), return_data: None, inner_instructions: None, replacement_blockhash: None }) }) })"},
      {preflight(std::vector<std::string>{}), "RPC response error -32002: Transaction simulation failed; ",
       R"(Error { request: None, kind: RpcError(RpcResponseError { code: -32002, message: "Transaction simulation failed", data: SendTransactionPreflightFailure(RpcSimulateTransactionResult { err: None, logs: Some([]), accounts: None, units_consumed: Some(7), return_data: None, inner_instructions: None, replacement_blockhash: None }) }) })"},
      {preflight(std::nullopt), "RPC response error -32002: Transaction simulation failed; ",
       R"(Error { request: None, kind: RpcError(RpcResponseError { code: -32002, message: "Transaction simulation failed", data: SendTransactionPreflightFailure(RpcSimulateTransactionResult { err: None, logs: None, accounts: None, units_consumed: Some(7), return_data: None, inner_instructions: None, replacement_blockhash: None }) }) })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// The first two links of a chain are equal because into_error() puts the error's text on top of
// causes(), which itself starts with the kind's text.
TEST(ClientError, CausesRepeatTheKindThenWhatLiesBeneath) {
  // An HTTP request failure has one cause below it, its source, so the chain has three links.
  Error http{std::nullopt,
             ErrorKind{ErrorKind::Http{HttpError::request("http://h:1", "Connection refused")}}};
  auto general = http.into_error();
  EXPECT_EQ(general.message(), "error sending request for url (http://h:1)");
  EXPECT_EQ(general.chain(),
            (std::vector<std::string>{"error sending request for url (http://h:1)",
                                      "error sending request for url (http://h:1)", "Connection refused"}));
  // Here the cause is a typed error inside the signer error rather than a string; it must be found
  // by walking the links and printed in its own words.
  korbal::sdk::TransactionError inner{korbal::sdk::TransactionError::Kind::AccountInUse, {}};
  Error signing{std::nullopt, ErrorKind{ErrorKind::SigningError{korbal::sdk::SignerError{
                                  korbal::sdk::SignerError::Kind::TransactionError, inner}}}};
  EXPECT_EQ(signing.into_error().chain(), (std::vector<std::string>{"transaction error", "transaction error",
                                                                    korbal::sdk::to_string(inner)}));
  // Custom has nothing beneath it, so only the repeated text remains. This is the shortest chain
  // into_error() can build: the list of causes has one element and the wrapping loop does not run.
  Error custom{std::nullopt, ErrorKind{ErrorKind::Custom{"c"}}};
  EXPECT_EQ(custom.into_error().chain(), (std::vector<std::string>{"Custom: c", "Custom: c"}));
}

}  // namespace
}  // namespace korbal_rpc_client_api::client_error
