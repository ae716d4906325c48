#pragma once
// The fast reading of a getBlock reply: the block is read from the "result" of the reply body where
// the body lies, without building the reply's JSON tree first.

#include <optional>
#include <string>
#include <string_view>

#include "korbal_sdk/block.hpp"
#include "korbal_sdk/block_memory.hpp"

namespace korbal_rpc_client::detail {

// The text of the "result" member of a reply object whose other members are plain scalars (no
// "error", no second "result", keys and strings printable ASCII without escapes); absent for any
// other body. When the result text is one complete JSON value, the whole body is a valid reply
// object with that result and no error.
std::optional<std::string_view> envelope_result(std::string_view body);

// The block of a 2xx getBlock reply body read in place (the body's spare capacity holds the fast
// reader's padding); absent when the body is not a plain reply with a readable block, and then the
// caller reads it the general way, which gives every error text.
std::optional<korbal::sdk::UiConfirmedBlock> read_block_reply(const korbal::sdk::ByteBuffer& body);

}  // namespace korbal_rpc_client::detail
