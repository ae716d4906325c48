#pragma once
// The JSON-RPC level failures of a call: an error object sent by the endpoint, or a result
// that could not be handled.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "korbal_rpc_client_api/response.hpp"

namespace korbal_rpc_client_api {

// The data of an error object that the client recognises by its code.
struct RpcErrorData {
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  // Code -32002 with readable data: the failed preflight simulation.
  struct SendTransactionPreflightFailure {
    RpcSimulateTransactionResult result;
    bool operator==(const SendTransactionPreflightFailure&) const = default;
  };
  // Code -32005: how far the node is behind, when it says so.
  struct NodeUnhealthy {
    std::optional<std::uint64_t> num_slots_behind;
    bool operator==(const NodeUnhealthy&) const = default;
  };

  std::variant<Empty, SendTransactionPreflightFailure, NodeUnhealthy> value;

  // Empty for Empty and NodeUnhealthy; for a preflight failure with log lines, "N log messages:"
  // and a line feed, then each line after two spaces and before a line feed.
  std::string text() const;
  std::string debug() const;
};

struct RpcError {
  // The request or its reply failed to be handled.
  struct RpcRequestError {
    std::string text;
  };
  // The endpoint answered with an error object.
  struct RpcResponseError {
    std::int64_t code;
    std::string message;
    RpcErrorData data;
  };
  // What was expected and not found in a result.
  struct ParseError {
    std::string text;
  };
  // A finished message meant for people.
  struct ForUser {
    std::string text;
  };

  std::variant<RpcRequestError, RpcResponseError, ParseError, ForUser> value;

  std::string text() const;
  std::string debug() const;
};

}  // namespace korbal_rpc_client_api
