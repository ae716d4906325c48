#pragma once
// What a block request asks for: how much transaction detail, and in which encoding (written only,
// never read). Write either with json::write or serialize().

#include <array>
#include <cstdint>
#include <string_view>

#include "korbal_sdk/describe.hpp"
#include "korbal_sdk/json/write.hpp"

namespace korbal::sdk {

enum class TransactionDetails : std::uint8_t { Full, Signatures, None, Accounts };

template <>
struct Describe<TransactionDetails> {
  static constexpr std::string_view name = "TransactionDetails";
  static constexpr std::array variants{
      Variant{.name = "Full", .json = "full"},
      Variant{.name = "Signatures", .json = "signatures"},
      Variant{.name = "None", .json = "none"},
      Variant{.name = "Accounts", .json = "accounts"},
  };
};

enum class UiTransactionEncoding : std::uint8_t { Binary, Base64, Base58, Json, JsonParsed };

template <>
struct Describe<UiTransactionEncoding> {
  static constexpr std::string_view name = "UiTransactionEncoding";
  static constexpr std::array variants{
      Variant{.name = "Binary", .json = "binary"},         Variant{.name = "Base64", .json = "base64"},
      Variant{.name = "Base58", .json = "base58"},         Variant{.name = "Json", .json = "json"},
      Variant{.name = "JsonParsed", .json = "jsonParsed"},
  };
};

// The JSON string of the value's text ("none" is a string, not null).
inline json::Document serialize(TransactionDetails value) {
  return json::write(value);
}
inline json::Document serialize(UiTransactionEncoding value) {
  return json::write(value);
}

}  // namespace korbal::sdk
