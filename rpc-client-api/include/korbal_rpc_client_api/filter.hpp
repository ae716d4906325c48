#pragma once
// The account filters of getProgramAccounts.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "korbal_sdk/json/value.hpp"

namespace korbal_rpc_client_api {

// The compared bytes of a `Memcmp`, as a base58 text, a base64 text or the bytes themselves.
struct MemcmpEncodedBytes {
  struct Base58 {
    std::string text;
  };
  struct Base64 {
    std::string text;
  };
  struct Bytes {
    std::vector<std::uint8_t> bytes;
  };
  std::variant<Base58, Base64, Bytes> value;
};

// A byte comparison at a position of the account data:
// {"offset": n, "encoding": "base58"|"base64"|"bytes", "bytes": text or array of numbers}.
struct Memcmp {
  std::size_t offset = 0;
  MemcmpEncodedBytes bytes;

  korbal::sdk::json::Document serialize() const;
};

// {"dataSize": n}, {"memcmp": {...}} or the string "tokenAccountState".
struct RpcFilterType {
  struct DataSize {
    std::uint64_t size;
  };
  struct TokenAccountState {};
  std::variant<DataSize, Memcmp, TokenAccountState> value;

  korbal::sdk::json::Document serialize() const;
};

}  // namespace korbal_rpc_client_api
