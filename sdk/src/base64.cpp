/*
 * Encodes and strictly decodes padded base64 text. Encoding takes three bytes at a time as a
 * 24-bit number cut into four 6-bit symbols; decoding shifts symbols into an accumulator and takes
 * out a byte whenever eight bits are ready. Decoding accepts just one text for given bytes:
 * padding is required and unused bits must be zero.
 */
#include "korbal_sdk/base64.hpp"

#include <array>

namespace korbal::sdk::base64 {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> v{};
  v.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}
constexpr auto values = make_values();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(n >> s) & 63]);
  }
  // One or two bytes are left. The byte 0x4D alone gives symbols 19 and 16, then two pads: "TQ==".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Empty text gives an empty vector, not none.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // Counts at most two pads, so a third one stays in the body, where the lookup refuses it.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t body = text.size() - pad;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    std::int8_t v = values[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;  // outside the alphabet, or a pad character before the end
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps just the bits not yet output, so the accumulator never outgrows 32 bits and the
      // check after the loop sees leftovers alone. "TQ==" leaves four zero bits and passes; "TR=="
      // leaves 1 and is refused.
      acc &= (1u << bits) - 1;
    }
  }
  // The last group holds 2 or 3 symbols before its pads; the bits left over must be zero.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace korbal::sdk::base64
