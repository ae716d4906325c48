#pragma once
// The content codings replies may come in (asked for with every request) and their decoding.
// A compressed body is received as it came over the wire and decoded off the transfer loop into
// one buffer of exactly the size it decodes to, as the clients of the field read them: `deflate`
// zlib-wrapped or raw (where the zlib header is absent), every member of a gzip body. A gzip body
// is decoded in one pass into a buffer of the size its trailer gives (the decode checks it); any
// other body (deflate, a gzip body of several members, or one past what a trailer can say) is
// counted by a first pass that stops at the limit, then decoded. Every limit therefore holds for
// the decoded bytes, whatever came over the wire, and a body past it is refused before its
// decoded bytes are held.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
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

// Called with the capacity of the decoded buffer before it is taken from the pool (and again for
// a second one, should the trailer's size prove wrong), so that its holder can charge it first.
using BeforeTaking = std::function<void(std::size_t capacity)>;

// `encoded` decoded into one buffer of its decoded size, at most `limit` bytes, with the block
// reader's padding after them; the buffer is taken from the pool no larger than that. A body that
// does not decode in its coding, ends early, decodes past the limit or is followed by anything but
// another gzip member fails.
std::expected<korbal::sdk::ByteBuffer, DecodeFailure> decode_body(ContentCoding coding,
                                                                  std::string_view encoded, std::size_t limit,
                                                                  const BeforeTaking& before_taking = {});

// The capacity of the buffer a body of `size` decoded bytes takes.
std::size_t decoded_capacity(std::size_t size);

}  // namespace korbal_rpc_client::detail
