/*
 * Converts between bytes and base58 text by treating the input as one large number and changing
 * its base. The two `_into` functions do the work in a buffer the caller supplies, and the
 * allocating functions size a buffer, call them and trim the result. Both directions build the
 * number least significant digit first, add the leading zeros, which the number itself cannot
 * show, and reverse at the end. Each input symbol passes over all the digits so far, so the work
 * grows with the square of the length.
 */
#include "korbal_sdk/base58.hpp"

#include <array>

#include <fmt/format.h>

#include "korbal_sdk/debug.hpp"

namespace korbal::sdk::base58 {

namespace {

// Inverts the alphabet at compile time. Characters outside it keep -1, which fits because real
// digits are 0 to 57.
constexpr std::array<std::int8_t, 128> make_digits() {
  std::array<std::int8_t, 128> d{};
  d.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    d[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return d;
}
constexpr auto digit_of = make_digits();

}  // namespace

// For {0, 1, 0}: one leading zero is counted, byte 1 gives digit 1, and the last byte turns it
// into 256 = 4 * 58 + 24, stored as 24, 4. The zero is appended and the reversal gives digits 0,
// 4, 24. On failure `out` may already hold partial digits.
std::expected<std::size_t, EncodeBufferTooSmall> encode_into(std::span<const std::uint8_t> bytes,
                                                             std::span<char> out) {
  // Digits are accumulated little-endian in `out` as values 0..57, then reversed and mapped.
  std::size_t len = 0;
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    // Multiplies the number so far by 256 and adds this byte. The carry stays at most 255, since
    // (57 * 256 + 255) / 58 is 255, so 32 bits are ample.
    std::uint32_t carry = bytes[i];
    for (std::size_t j = 0; j < len; ++j) {
      carry += static_cast<std::uint32_t>(static_cast<std::uint8_t>(out[j])) << 8;
      out[j] = static_cast<char>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      if (len == out.size()) return std::unexpected(EncodeBufferTooSmall{});
      out[len++] = static_cast<char>(carry % 58);
      carry /= 58;
    }
  }
  // The loop above checked room for the number's digits only; the leading zeros need room too, and
  // this comes before they are written.
  if (len + zeros > out.size()) return std::unexpected(EncodeBufferTooSmall{});
  for (std::size_t i = 0; i < zeros; ++i) out[len++] = 0;
  for (std::size_t i = 0, j = len; i < j / 2; ++i) std::swap(out[i], out[j - 1 - i]);
  // Mapping comes last, because the arithmetic above needs digit values and not characters in
  // `out`.
  for (std::size_t i = 0; i < len; ++i) out[i] = alphabet[static_cast<std::size_t>(out[i])];
  return len;
}

std::expected<std::size_t, DecodeError> decode_into(std::string_view text, std::span<std::uint8_t> out) {
  // A text longer than the longest text of out.size() bytes cannot fit: refused before the
  // conversion, whose work grows with the text times the output.
  if (text.size() > max_encoded_size(out.size())) return std::unexpected(BufferTooSmall{});
  // Bytes are accumulated little-endian in `out`, then reversed; each leading '1' is a zero byte.
  std::size_t len = 0;
  // Multiplies the number so far by 58 and adds the digit. Digits 4, 24 give 4, then 4 * 58 + 24 =
  // 256, stored as 0, 1 and reversed to {1, 0}. The carry stays at most 57, so a character adds at
  // most one byte.
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Must come before the lookup, as the table has just 128 entries.
    if (c >= 128) return std::unexpected(NonAsciiCharacter{i});
    int d = digit_of[c];
    if (d < 0) return std::unexpected(InvalidCharacter{text[i], i});
    std::uint32_t carry = static_cast<std::uint32_t>(d);
    for (std::size_t j = 0; j < len; ++j) {
      carry += static_cast<std::uint32_t>(out[j]) * 58;
      out[j] = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      if (len == out.size()) return std::unexpected(BufferTooSmall{});
      out[len++] = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
  }
  // Leading '1's added nothing in the loop, their digit being 0 while `len` was 0, so their zero
  // bytes are added here, at the end that the reversal turns into the front.
  for (std::size_t i = 0; i < text.size() && text[i] == '1'; ++i) {
    if (len == out.size()) return std::unexpected(BufferTooSmall{});
    out[len++] = 0;
  }
  for (std::size_t i = 0, j = len; i < j / 2; ++i) std::swap(out[i], out[j - 1 - i]);
  return len;
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out(max_encoded_size(bytes.size()), '\0');
  // The result is dereferenced without a check, which relies on `max_encoded_size` covering the
  // longest text for this many bytes.
  out.resize(*encode_into(bytes, out));
  return out;
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text) {
  // The text's own length serves as the bound, as the bytes never outnumber the characters.
  return decode(text, text.size());
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, std::size_t max_bytes) {
  // Every character is worth at most one byte.
  std::vector<std::uint8_t> out(std::min(text.size(), max_bytes));
  auto n = decode_into(text, out);
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

// The visitor must accept each alternative of `DecodeError`: a new one without an overload here
// and in `to_debug` stops the build.
std::string to_string(const DecodeError& e) {
  struct V {
    std::string operator()(const BufferTooSmall&) const { return "buffer too small"; }
    std::string operator()(const InvalidCharacter& c) const {
      std::string out = "invalid character ";
      debug::write_char(out, c.character);
      return fmt::format("{} at index {}", out, c.index);
    }
    std::string operator()(const NonAsciiCharacter& c) const {
      return fmt::format("non-ASCII character at index {}", c.index);
    }
  };
  return std::visit(V{}, e);
}

std::string to_debug(const DecodeError& e) {
  std::string out;
  struct V {
    // A local struct cannot capture the function's variables, so it holds a reference to the
    // string it appends to.
    std::string& out;
    void operator()(const BufferTooSmall&) const { out.append("BufferTooSmall"); }
    void operator()(const InvalidCharacter& c) const {
      debug::RecordWriter(out, "InvalidCharacter")
          .field("character", c.character)
          .field("index", c.index)
          .finish();
    }
    void operator()(const NonAsciiCharacter& c) const {
      debug::RecordWriter(out, "NonAsciiCharacter").field("index", c.index).finish();
    }
  };
  std::visit(V{out}, e);
  return out;
}

}  // namespace korbal::sdk::base58
