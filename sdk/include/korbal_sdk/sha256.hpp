#pragma once
// Incremental SHA-256 (FIPS 180-4), module korbal_sha256_hasher; the block function is OpenSSL's.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace korbal::sdk::sha256 {

using Digest = std::array<std::uint8_t, 32>;

class Hasher {
 public:
  Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  // Absorbs the bytes; any number of calls, any lengths.
  void hash(std::span<const std::uint8_t> bytes);
  void hash(std::string_view text) {
    hash(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Finishes the computation and gives the digest; the hasher is spent.
  Digest result() &&;

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace korbal::sdk::sha256
