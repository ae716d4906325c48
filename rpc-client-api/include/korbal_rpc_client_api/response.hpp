#pragma once
// The typed forms of what the chain's JSON-RPC interface sends back: the context wrapper of a
// result, the error object of a failed call and the error data the client recognises. Each is
// read from a dynamic JSON value by the data model's table-driven readers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "korbal_sdk/account.hpp"
#include "korbal_sdk/debug.hpp"
#include "korbal_sdk/describe.hpp"
#include "korbal_sdk/json/reader.hpp"
#include "korbal_sdk/transaction_error.hpp"
#include "korbal_sdk/transaction_status_meta.hpp"

namespace korbal_rpc_client_api {

// A semantic version: MAJOR.MINOR.PATCH, optional pre-release and build-metadata identifiers.
struct RpcApiVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
  bool operator==(const RpcApiVersion&) const = default;
};

// Parses a semantic version; the error is the parser's message.
std::expected<RpcApiVersion, std::string> parse_api_version(std::string_view text);

struct RpcResponseContext {
  std::uint64_t slot = 0;
  std::optional<RpcApiVersion> api_version;
};

// A result that comes with its context. With an optional T an absent "value" reads as none.
template <class T>
struct Response {
  RpcResponseContext context;
  T value{};
};

// Either a `Response` of T or a T alone; the context form is tried first.
template <class T>
struct OptionalContext : korbal::sdk::UntaggedUnion<Response<T>, T> {
  using korbal::sdk::UntaggedUnion<Response<T>, T>::UntaggedUnion;
  // The value of whichever form was read.
  const T& value() const {
    if (const auto* r = std::get_if<Response<T>>(&this->as_variant())) return r->value;
    return std::get<T>(this->as_variant());
  }
};

// The JSON-RPC "error" object; its "data" is read separately by code.
struct RpcErrorObject {
  std::int64_t code = 0;
  std::string message;
};

// The data of error -32005.
struct NodeUnhealthyErrorData {
  std::optional<std::uint64_t> num_slots_behind;
};

struct RpcBlockhash {
  std::string blockhash;
  std::uint64_t last_valid_block_height = 0;
  bool operator==(const RpcBlockhash&) const = default;
};

// One entry of a getProgramAccounts result.
struct RpcKeyedAccount {
  std::string pubkey;  // base58 text as delivered, not validated here
  korbal::sdk::UiAccount account;
  bool operator==(const RpcKeyedAccount&) const = default;
};

// The result of getAccountInfo, and of getProgramAccounts (with or without its context).
using RpcAccountInfoResponse = Response<std::optional<korbal::sdk::UiAccount>>;
using RpcProgramAccountsResult = OptionalContext<std::vector<RpcKeyedAccount>>;

// The data of error -32002 (a transaction failed its preflight simulation); every field optional.
struct RpcSimulateTransactionResult {
  std::optional<korbal::sdk::TransactionError> err;
  std::optional<std::vector<std::string>> logs;
  std::optional<std::vector<std::optional<korbal::sdk::UiAccount>>> accounts;
  std::optional<std::uint64_t> units_consumed;
  std::optional<korbal::sdk::UiTransactionReturnData> return_data;
  std::optional<std::vector<korbal::sdk::UiInnerInstructions>> inner_instructions;
  std::optional<RpcBlockhash> replacement_blockhash;
  korbal::sdk::StorageHandle storage;  // holds the texts and lists of the chain types above
  bool operator==(const RpcSimulateTransactionResult&) const = default;
};

}  // namespace korbal_rpc_client_api

namespace korbal::sdk {

template <>
struct Describe<korbal_rpc_client_api::RpcResponseContext> {
  using T = korbal_rpc_client_api::RpcResponseContext;
  static constexpr auto record =
      record_of<T>("RpcResponseContext", required("slot", &T::slot), optional("apiVersion", &T::api_version));
};

template <class V>
struct Describe<korbal_rpc_client_api::Response<V>> {
  using T = korbal_rpc_client_api::Response<V>;
  static constexpr auto make() {
    if constexpr (IsOptional<V>::value)
      return record_of<T>("Response", required("context", &T::context), optional("value", &T::value));
    else
      return record_of<T>("Response", required("context", &T::context), required("value", &T::value));
  }
  static constexpr auto record = make();
};

template <class V>
struct Describe<korbal_rpc_client_api::OptionalContext<V>> {
  static constexpr std::string_view untagged = "OptionalContext";
};

template <>
struct Describe<korbal_rpc_client_api::RpcErrorObject> {
  using T = korbal_rpc_client_api::RpcErrorObject;
  static constexpr auto record =
      record_of<T>("RpcErrorObject", required("code", &T::code), required("message", &T::message));
};

template <>
struct Describe<korbal_rpc_client_api::NodeUnhealthyErrorData> {
  using T = korbal_rpc_client_api::NodeUnhealthyErrorData;
  static constexpr auto record =
      record_of<T>("NodeUnhealthyErrorData", optional("numSlotsBehind", &T::num_slots_behind));
};

template <>
struct Describe<korbal_rpc_client_api::RpcBlockhash> {
  using T = korbal_rpc_client_api::RpcBlockhash;
  static constexpr auto record = record_of<T>("RpcBlockhash", required("blockhash", &T::blockhash),
                                              required("lastValidBlockHeight", &T::last_valid_block_height));
};

template <>
struct Describe<korbal_rpc_client_api::RpcKeyedAccount> {
  using T = korbal_rpc_client_api::RpcKeyedAccount;
  static constexpr auto record =
      record_of<T>("RpcKeyedAccount", required("pubkey", &T::pubkey), required("account", &T::account));
};

template <>
struct Describe<korbal_rpc_client_api::RpcSimulateTransactionResult> {
  using T = korbal_rpc_client_api::RpcSimulateTransactionResult;
  static constexpr auto record = record_of<T>(
      "RpcSimulateTransactionResult", optional("err", &T::err), optional("logs", &T::logs),
      optional("accounts", &T::accounts), optional("unitsConsumed", &T::units_consumed),
      optional("returnData", &T::return_data), optional("innerInstructions", &T::inner_instructions),
      optional("replacementBlockhash", &T::replacement_blockhash));
};

namespace json {

// An API version is a JSON string holding a semantic version.
template <>
struct Reader<korbal_rpc_client_api::RpcApiVersion> {
  static Status read(Node value, korbal_rpc_client_api::RpcApiVersion& out);
};

}  // namespace json
}  // namespace korbal::sdk
