/*
 * Wraps an OpenSSL SHA-256 context: construction starts the digest, hash() adds input across as
 * many calls as needed and result() finishes it, while an OpenSSL failure aborts the process.
 */
#include "korbal_sdk/sha256.hpp"

#include <cstdlib>

#include <openssl/evp.h>

namespace korbal::sdk::sha256 {

struct Hasher::Context {
  EVP_MD_CTX* md = nullptr;
  ~Context() { EVP_MD_CTX_free(md); }
};

namespace {
// The digest computation cannot fail short of memory exhaustion; treat that as fatal.
void require(int ok) {
  if (ok != 1) std::abort();
}
}  // namespace

Hasher::Hasher() : ctx_(std::make_unique<Context>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (!ctx_->md) std::abort();
  require(EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr));
}
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::hash(std::span<const std::uint8_t> bytes) {
  require(EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()));
}

// Needs an rvalue because it ends the hasher: the context is freed, so a later hash() or result()
// would dereference null.
Digest Hasher::result() && {
  Digest out{};
  unsigned int size = 0;
  require(EVP_DigestFinal_ex(ctx_->md, out.data(), &size));
  if (size != out.size()) std::abort();
  ctx_.reset();
  return out;
}

}  // namespace korbal::sdk::sha256
