#pragma once
// Turns the body of a 2xx reply into the call's outcome: the "result" member, or the typed
// error of an "error" object.

#include <string>
#include <string_view>

#include "korbal_rpc_client/rpc_sender.hpp"

namespace korbal_rpc_client::detail {

SendResult read_reply(std::string_view body, const std::string& redacted_url);

}  // namespace korbal_rpc_client::detail
