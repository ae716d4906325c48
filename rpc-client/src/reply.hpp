#pragma once
// Turns the body of a 2xx reply into the call's outcome: the "result" member, or the typed
// error of an "error" object.

#include <string>
#include <string_view>

#include "korbal_rpc_client/rpc_sender.hpp"

namespace korbal_rpc_client::detail {

// A transport failure of kind `Http`.
inline std::unexpected<korbal_rpc_client_api::client_error::Error> http_failure(
    korbal_rpc_client_api::HttpError e) {
  using korbal_rpc_client_api::client_error::ErrorKind;
  return std::unexpected(
      korbal_rpc_client_api::client_error::Error{std::nullopt, ErrorKind{ErrorKind::Http{std::move(e)}}});
}

SendResult read_reply(std::string_view body, const std::string& redacted_url);

}  // namespace korbal_rpc_client::detail
