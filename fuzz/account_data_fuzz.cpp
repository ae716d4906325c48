// The account-data decoders on raw input. Base58 and base64: a text that decodes encodes back to
// itself, any bytes encoded decode back to themselves, and base58's bounded decoding agrees with the
// unbounded one, refusing exactly the values over its bound. Zstd: the input taken as frames never
// gives more than the cap, and a cap refuses exactly the outputs longer than itself; the input
// compressed decompresses back to itself.

#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "check.hpp"
#include "korbal_sdk/base58.hpp"
#include "korbal_sdk/base64.hpp"
#include "korbal_sdk/zstd.hpp"

namespace {

using namespace korbal::sdk;
using korbal::fuzz::check;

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

void base64_properties(std::string_view text, std::span<const std::uint8_t> bytes) {
  if (auto decoded = base64::decode(text))
    check(base64::encode(*decoded) == text, "base64 decode then encode differs", text);
  std::string encoded = base64::encode(bytes);
  auto back = base64::decode(encoded);
  check(back && std::ranges::equal(*back, bytes), "base64 encode then decode differs", encoded);
}

void zstd_properties(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t cap = std::size_t{1} << 20;
  if (auto out = zstd::decompress(bytes, cap)) {
    check(out->size() <= cap, "zstd output over the cap");
    check(zstd::decompress(bytes, out->size()) == out, "zstd output refused at its own size");
    if (!out->empty()) check(!zstd::decompress(bytes, out->size() - 1), "zstd output over a smaller cap");
  }
  // The input as the data of a compressed account, at a level taken from its length.
  std::vector<std::uint8_t> frame(ZSTD_compressBound(bytes.size()));
  std::size_t n = ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(),
                                static_cast<int>(bytes.size() % 4) + 1);
  check(!ZSTD_isError(n), "zstd could not compress");
  frame.resize(n);
  auto back = zstd::decompress(frame, bytes.size());
  check(back && std::ranges::equal(*back, bytes), "zstd compress then decompress differs");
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
