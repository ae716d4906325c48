#pragma once
// The instructions of a transaction in the three JSON shapes of the chain RPC:
// compiled (indexes), parsed (the node's interpretation as free JSON) and partially decoded (key
// texts and base58 data), with the untagged unions that choose among them by shape alone.
//
//   UiInstruction       = Compiled(UiCompiledInstruction) | Parsed(UiParsedInstruction)
//   UiParsedInstruction = Parsed(ParsedInstruction) | PartiallyDecoded(UiPartiallyDecodedInstruction)

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korbal_sdk/debug.hpp"
#include "korbal_sdk/describe.hpp"
#include "korbal_sdk/json/document_debug.hpp"
#include "korbal_sdk/json/stored_value.hpp"
#include "korbal_sdk/json/value.hpp"

namespace korbal::sdk {

struct UiCompiledInstruction {
  std::uint8_t program_id_index = 0;
  List<std::uint8_t> accounts;
  Text data;  // as delivered, never decoded
  std::optional<std::uint32_t> stack_height;

  bool operator==(const UiCompiledInstruction&) const = default;
};

struct ParsedInstruction {
  Text program;
  Text program_id;
  json::StoredValue parsed;  // any JSON value, null included
  std::optional<std::uint32_t> stack_height;

  bool operator==(const ParsedInstruction&) const = default;
};

struct UiPartiallyDecodedInstruction {
  Text program_id;      // base58 program key
  List<Text> accounts;  // base58 account keys
  Text data;            // base58 instruction data
  std::optional<std::uint32_t> stack_height;

  bool operator==(const UiPartiallyDecodedInstruction&) const = default;
};

struct UiParsedInstruction : UntaggedUnion<ParsedInstruction, UiPartiallyDecodedInstruction> {
  using UntaggedUnion::UntaggedUnion;
  const ParsedInstruction* parsed() const { return std::get_if<0>(&as_variant()); }
  const UiPartiallyDecodedInstruction* partially_decoded() const { return std::get_if<1>(&as_variant()); }
  bool operator==(const UiParsedInstruction&) const = default;
};

struct UiInstruction : UntaggedUnion<UiCompiledInstruction, UiParsedInstruction> {
  using UntaggedUnion::UntaggedUnion;
  const UiCompiledInstruction* compiled() const { return std::get_if<0>(&as_variant()); }
  const UiParsedInstruction* parsed() const { return std::get_if<1>(&as_variant()); }
  // The partially decoded form, the only one the block parser acts on; null for the others.
  const UiPartiallyDecodedInstruction* partially_decoded() const {
    const auto* p = parsed();
    return p ? p->partially_decoded() : nullptr;
  }
  bool operator==(const UiInstruction&) const = default;
};

template <>
struct Describe<UiCompiledInstruction> {
  using T = UiCompiledInstruction;
  static constexpr auto record =
      record_of<T>("UiCompiledInstruction", required("programIdIndex", &T::program_id_index),
                   required("accounts", &T::accounts), required("data", &T::data),
                   optional("stackHeight", &T::stack_height));
};

template <>
struct Describe<ParsedInstruction> {
  using T = ParsedInstruction;
  static constexpr auto record = record_of<T>(
      "ParsedInstruction", required("program", &T::program), required("programId", &T::program_id),
      required("parsed", &T::parsed), optional("stackHeight", &T::stack_height));
};

template <>
struct Describe<UiPartiallyDecodedInstruction> {
  using T = UiPartiallyDecodedInstruction;
  static constexpr auto record =
      record_of<T>("UiPartiallyDecodedInstruction", required("programId", &T::program_id),
                   required("accounts", &T::accounts), required("data", &T::data),
                   optional("stackHeight", &T::stack_height));
};

template <>
struct Describe<UiParsedInstruction> {
  static constexpr std::string_view untagged = "UiParsedInstruction";
  static constexpr std::array<std::string_view, 2> alternatives{"Parsed", "PartiallyDecoded"};
};

template <>
struct Describe<UiInstruction> {
  static constexpr std::string_view untagged = "UiInstruction";
  static constexpr std::array<std::string_view, 2> alternatives{"Compiled", "Parsed"};
};

}  // namespace korbal::sdk
