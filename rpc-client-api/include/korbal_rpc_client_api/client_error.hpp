#pragma once
// The error of every RPC call: the request it belongs to, where known, and a kind naming the
// layer that failed.

#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "korbal_base/error.hpp"
#include "korbal_rpc_client_api/http_error.hpp"
#include "korbal_rpc_client_api/request.hpp"
#include "korbal_rpc_client_api/rpc_error.hpp"
#include "korbal_sdk/signer_error.hpp"
#include "korbal_sdk/transaction_error.hpp"

namespace korbal_rpc_client_api::client_error {

// A failure of the JSON reader or writer, with its own description.
struct JsonError {
  std::string message;
};

struct ErrorKind {
  struct Io {
    std::error_code error;
  };
  struct Http {
    HttpError error;
  };
  struct Middleware {
    korbal::Error error;
  };
  struct RpcError {
    korbal_rpc_client_api::RpcError error;
  };
  struct Json {
    JsonError error;
  };
  struct SigningError {
    korbal::sdk::SignerError error;
  };
  struct TransactionError {
    korbal::sdk::TransactionError error;
  };
  struct Custom {
    std::string text;
  };

  std::variant<Io, Http, Middleware, RpcError, Json, SigningError, TransactionError, Custom> value;

  std::string text() const;
  std::string debug() const;
  // The chain of causes beneath this kind, nearest first.
  std::vector<std::string> causes() const;
};

struct Error {
  std::optional<RpcRequest> request;
  ErrorKind kind;

  // The kind's text; the request is not shown.
  std::string text() const { return kind.text(); }
  // Error { request: ..., kind: ... }
  std::string debug() const;
  // The causes: the kind first (it prints the same text), then the kind's own causes.
  std::vector<std::string> causes() const;
  // The general error value: this error's text, followed by its causes.
  korbal::Error into_error() const;
};

}  // namespace korbal_rpc_client_api::client_error
