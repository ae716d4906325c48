#pragma once
// The content codings replies may come in (asked for with every request) and their decoding.
// A compressed body is received as it came over the wire and decoded off the transfer loop, in one
// pass into one buffer of the size it decodes to: for gzip the size its trailer gives (the decode
// checks it), otherwise counted by a first pass that stops at the limit. Every limit therefore
// holds for the decoded bytes, whatever came over the wire.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korbal_sdk/block_memory.hpp"

namespace korbal_rpc_client::detail {

enum class ContentCoding : std::uint8_t { Identity, Gzip, Deflate };

// The request header that asks for the codings decoded here.
inline constexpr std::string_view accept_encoding_header = "Accept-Encoding: gzip, deflate";

// The coding a Content-Encoding value names, when it is one that was asked for.
std::optional<ContentCoding> accepted_coding(std::string_view value);
std::string_view coding_name(ContentCoding coding);

struct DecodeFailure {
  bool too_large = false;  // it decodes (or says it does) to more than the limit
  std::string message;
};

// The size `encoded` decodes to, at most `limit` bytes.
std::expected<std::size_t, DecodeFailure> decoded_size(ContentCoding coding, std::string_view encoded,
                                                       std::size_t limit);

// `encoded` decoded into a buffer of `size` bytes (its decoded_size) with the block reader's
// padding after them; the buffer is taken from the pool no larger than `at_most` where it can be.
// A body that decodes to any other size, or not at all, fails.
std::expected<korbal::sdk::ByteBuffer, std::string> decode_body(ContentCoding coding,
                                                                std::string_view encoded, std::size_t size,
                                                                std::size_t at_most = SIZE_MAX);

}  // namespace korbal_rpc_client::detail
