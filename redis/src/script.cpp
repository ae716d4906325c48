/*
 * Pairs a script's text with its SHA-1 in lowercase hex, the name EVALSHA takes, and recognises
 * the error reply for a hash the server does not hold.
 */
#include "korbal_redis/script.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace korbal::redis {

namespace {

std::string sha1_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
    std::fprintf(stderr, "SHA-1 is not available\n");
    std::abort();
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

// Hashes the member, as `text` is already moved from; `text_` must therefore be declared before
// `hash_`.
Script::Script(std::string text) : text_(std::move(text)), hash_(sha1_hex(text_)) {}

bool is_noscript(const Error& error) {
  return error.message().starts_with("NOSCRIPT");
}

}  // namespace korbal::redis
