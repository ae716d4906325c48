// The account-data decoders on raw input. Base58 and base64: a text that decodes encodes back to
// itself, any bytes encoded decode back to themselves, and base58's bounded decoding agrees with the
// unbounded one, refusing exactly the values over its bound. Zstd: the input taken as frames never
// gives more than the cap, and a cap refuses exactly the outputs longer than itself; the input
// compressed decompresses back to itself. The cut decodings (base64, zstd, and base64+zstd as account
// data): cut at a bound n, data whose whole decoding succeeds gives its first n bytes (all of them
// when it is shorter), both for the input itself and for the input encoded or compressed (one frame
// and two frames one after the other).

#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "check.hpp"
#include "korbal_sdk/account.hpp"
#include "korbal_sdk/base58.hpp"
#include "korbal_sdk/base64.hpp"
#include "korbal_sdk/zstd.hpp"

namespace {

using namespace korbal::sdk;
using korbal::fuzz::check;
using Bytes = std::vector<std::uint8_t>;

// The bounds a cut is tried at for data whose whole decoding is `whole`: none, one, one taken from
// the input, half, and around its end.
std::vector<std::size_t> cut_bounds(std::size_t whole, std::size_t input_size) {
  std::vector<std::size_t> bounds{0, 1, input_size % 97, whole / 2, whole + 1};
  if (whole > 0) bounds.push_back(whole - 1);
  bounds.push_back(whole);
  return bounds;
}

Bytes first(std::span<const std::uint8_t> whole, std::size_t n) {
  return Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(std::min(n, whole.size())));
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  constexpr char digits[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

void base58_properties(std::string_view text, std::span<const std::uint8_t> bytes) {
  auto decoded = base58::decode(text);
  if (decoded) check(base58::encode(*decoded) == text, "base58 decode then encode differs", text);
  constexpr std::size_t bound = 32;
  auto bounded = base58::decode(text, bound);
  if (decoded && decoded->size() <= bound)
    check(bounded && *bounded == *decoded, "base58 bounded decoding differs within its bound", text);
  else if (decoded)
    check(!bounded && std::holds_alternative<base58::BufferTooSmall>(bounded.error()),
          "base58 bounded decoding took a value over its bound", text);
  else
    check(!bounded, "base58 bounded decoding took a text the unbounded one refuses", text);
  // Base58 is quadratic in the length: the round trip of arbitrary bytes on a short prefix.
  bytes = bytes.first(std::min<std::size_t>(bytes.size(), 256));
  std::string encoded = base58::encode(bytes);
  check(encoded.size() <= base58::max_encoded_size(bytes.size()), "base58 text over its announced size");
  auto back = base58::decode(encoded);
  check(back && std::ranges::equal(*back, bytes), "base58 encode then decode differs", encoded);
}

// `data` cut at each bound gives the first bytes of `whole`, its whole decoding.
void check_data_cut(const UiAccountData& data, std::span<const std::uint8_t> whole, std::size_t input_size,
                    std::string_view what) {
  for (std::size_t n : cut_bounds(whole.size(), input_size)) {
    auto cut = data.decode(n, PastBound::Cut);
    if (!cut || *cut != first(whole, n))
      check(false, what,
            "bound " + std::to_string(n) + ", text " + std::get<account_decoder::UiAccountBinary>(data).text);
  }
}

void base64_properties(std::string_view text, std::span<const std::uint8_t> bytes) {
  auto decoded = base64::decode(text);
  if (decoded) {
    check(base64::encode(*decoded) == text, "base64 decode then encode differs", text);
    check_data_cut(
        UiAccountData{account_decoder::UiAccountBinary{std::string(text), UiAccountEncoding::Base64}},
        *decoded, text.size(), "base64 cut differs from the whole decoding's first bytes");
  }
  std::string encoded = base64::encode(bytes);
  auto back = base64::decode(encoded);
  check(back && std::ranges::equal(*back, bytes), "base64 encode then decode differs", encoded);
  check_data_cut(UiAccountData{account_decoder::UiAccountBinary{encoded, UiAccountEncoding::Base64}}, bytes,
                 bytes.size(), "base64 cut of encoded bytes differs from their first bytes");
}

// `input` decompressed with a cut at each bound gives the first bytes of `whole`, its whole output.
void check_zstd_cut(std::span<const std::uint8_t> input, std::span<const std::uint8_t> whole,
                    std::size_t input_size, std::string_view what) {
  for (std::size_t n : cut_bounds(whole.size(), input_size)) {
    auto cut = zstd::decompress_prefix(input, n);
    if (!cut || *cut != first(whole, n))
      check(false, what, "bound " + std::to_string(n) + ", input " + hex(input));
  }
}

void zstd_properties(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t cap = std::size_t{1} << 20;
  if (auto out = zstd::decompress(bytes, cap)) {
    check(out->size() <= cap, "zstd output over the cap");
    check(zstd::decompress(bytes, out->size()) == out, "zstd output refused at its own size");
    if (!out->empty()) check(!zstd::decompress(bytes, out->size() - 1), "zstd output over a smaller cap");
    check_zstd_cut(bytes, *out, bytes.size(), "zstd cut differs from the whole output's first bytes");
  }
  // The input as the data of a compressed account, at a level taken from its length.
  std::vector<std::uint8_t> frame(ZSTD_compressBound(bytes.size()));
  std::size_t n = ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(),
                                static_cast<int>(bytes.size() % 4) + 1);
  check(!ZSTD_isError(n), "zstd could not compress");
  frame.resize(n);
  auto back = zstd::decompress(frame, bytes.size());
  check(back && std::ranges::equal(*back, bytes), "zstd compress then decompress differs");
  check_zstd_cut(frame, bytes, bytes.size(), "zstd cut of a frame differs from its data's first bytes");
  check_data_cut(
      UiAccountData{account_decoder::UiAccountBinary{base64::encode(frame), UiAccountEncoding::Base64Zstd}},
      bytes, bytes.size(), "base64+zstd cut differs from the data's first bytes");
  // Two frames one after the other: a cut in the second, or right at the end of the first.
  Bytes frames = frame;
  frames.insert(frames.end(), frame.begin(), frame.end());
  Bytes twice(bytes.begin(), bytes.end());
  twice.insert(twice.end(), bytes.begin(), bytes.end());
  check_zstd_cut(frames, twice, bytes.size(), "zstd cut of two frames differs from their data's first bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base58_properties(text, bytes);
  base64_properties(text, bytes);
  zstd_properties(bytes);
  return 0;
}
