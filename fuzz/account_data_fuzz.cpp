// The account-data decoders on raw input: base58 and base64 texts (a decoded text encodes back to
// itself) and zstd frames (the output never passes its cap).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "check.hpp"
#include "korbal_sdk/base58.hpp"
#include "korbal_sdk/base64.hpp"
#include "korbal_sdk/zstd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korbal::sdk;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto b = base58::decode(text))
    korbal::fuzz::check(base58::encode(*b) == text, "base58 decode then encode differs", text);
  if (auto b = base58::decode(text, 32)) korbal::fuzz::check(b->size() <= 32, "base58 bound passed");
  if (auto b = base64::decode(text))
    korbal::fuzz::check(base64::encode(*b) == text, "base64 decode then encode differs", text);
  constexpr std::size_t cap = std::size_t{1} << 20;
  if (auto out = zstd::decompress(std::span(data, size), cap))
    korbal::fuzz::check(out->size() <= cap, "zstd output over the cap");
  return 0;
}
