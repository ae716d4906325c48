#pragma once
// The fast reading of a getBlock reply: the block is read from the "result" of the reply body where
// the body lies, without building the reply's JSON tree first.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korbal_sdk/block.hpp"
#include "korbal_sdk/block_memory.hpp"
#include "korbal_sdk/block_read.hpp"

namespace korbal_rpc_client::detail {

// The text of the "result" member of a reply object whose other members are plain scalars (no
// "error", no second "result", keys and strings printable ASCII without escapes); absent for any
// other body. When the result text is one complete JSON value, the whole body is a valid reply
// object with that result and no error.
std::optional<std::string_view> envelope_result(std::string_view body);

// The block of a 2xx getBlock reply body read in place (the body's spare capacity holds the fast
// reader's padding), or why its result text is no block, with the error texts of the general
// reading (a Parse failure says only that the text found as the result is not one JSON value);
// absent when the body is not a plain reply, and then the caller reads it the general way.
std::optional<std::expected<korbal::sdk::UiConfirmedBlock, korbal::sdk::BlockReadError>> read_block_reply(
    const korbal::sdk::ByteBuffer& body);

}  // namespace korbal_rpc_client::detail
