#pragma once
// Base58 with the Bitcoin alphabet (no checksum, no prefix). Encoding and decoding work into
// caller buffers without heap allocation; the block parser uses them on every key it meets.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korbal::sdk::base58 {

inline constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The longest text of n bytes (every byte worth at most log(256)/log(58) digits), rounded up.
constexpr std::size_t max_encoded_size(std::size_t bytes) {
  return bytes * 138 / 100 + 1;
}

// Why a text does not decode.
struct InvalidCharacter {
  char character;
  std::size_t index;
  bool operator==(const InvalidCharacter&) const = default;
};
struct NonAsciiCharacter {
  std::size_t index;
  bool operator==(const NonAsciiCharacter&) const = default;
};
// The decoded value does not fit in the output buffer.
struct BufferTooSmall {
  bool operator==(const BufferTooSmall&) const = default;
};
using DecodeError = std::variant<BufferTooSmall, InvalidCharacter, NonAsciiCharacter>;

// The output buffer cannot hold the text.
struct EncodeBufferTooSmall {
  bool operator==(const EncodeBufferTooSmall&) const = default;
};

// Writes the text of `bytes` to the front of `out`; returns the number of characters written.
std::expected<std::size_t, EncodeBufferTooSmall> encode_into(std::span<const std::uint8_t> bytes,
                                                             std::span<char> out);
// Decodes `text` into the front of `out`; returns the number of bytes written.
std::expected<std::size_t, DecodeError> decode_into(std::string_view text, std::span<std::uint8_t> out);

std::string encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text);
// As decode(text), for values of at most `max_bytes` bytes: a longer text fails with
// BufferTooSmall before any conversion work.
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, std::size_t max_bytes);

// "invalid character 'x' at index 3", "non-ASCII character at index 3", "buffer too small".
std::string to_string(const DecodeError& e);
// InvalidCharacter { character: 'x', index: 3 }, NonAsciiCharacter { index: 3 }, BufferTooSmall.
std::string to_debug(const DecodeError& e);

}  // namespace korbal::sdk::base58
