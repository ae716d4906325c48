/*
 * Models the message body of a JSON transaction as plain structs and ties each one to its JSON
 * form through a Describe specialisation. The structs hold only data; a record description pairs
 * each JSON key with a pointer to the member it stands for, and generic code such as json::write
 * walks those pairs, so no type needs code of its own. Headers, account entries and batch steps
 * nest inside the four message forms, and UiMessage holds one of the four. A new member needs an
 * entry in its Describe as well: without one it still compiles and takes part in equality, but
 * json::write leaves it out.
 */
#pragma once
// The message of a JSON-encoded transaction: legacy or batched, parsed or raw, and
// `UiMessage`, which tells the four forms apart by trying them in the order
// parsed legacy, raw legacy, parsed batched, raw batched.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korbal_sdk/describe.hpp"
#include "korbal_sdk/instruction.hpp"

namespace korbal::sdk {

// Account counts of a raw legacy message and of a compiled batch step.
struct MessageHeader {
  std::uint8_t num_required_signatures = 0;
  std::uint8_t num_readonly_signed_accounts = 0;
  std::uint8_t num_readonly_unsigned_accounts = 0;
  bool operator==(const MessageHeader&) const = default;
};

// Account counts of a raw batch (16-bit; the first key is `numSignedAccounts`).
struct MessageHeaderLarge {
  // A count of 300 fits here but not in the 8-bit MessageHeader, which stops at 255, so the two
  // headers are not interchangeable although their last two keys are spelled the same.
  std::uint16_t num_signed_accounts = 0;
  std::uint16_t num_readonly_signed_accounts = 0;
  std::uint16_t num_readonly_unsigned_accounts = 0;
  bool operator==(const MessageHeaderLarge&) const = default;
};

// The transaction-status account entry (not the parsed account data of the account types, which
// has the same name in the chain's own code); kept in a namespace of its own for that reason.
namespace transaction_status {

enum class ParsedAccountSource : std::uint8_t { Transaction, LookupTable };

// The using-declaration below lifts only the source enum into korbal::sdk, so this struct has to
// be named with its namespace.
struct ParsedAccount {
  // Held as text and not decoded; code that needs the 32 bytes passes it to Pubkey::from_str,
  // which can fail.
  Text pubkey;  // base58 text
  bool writable = false;
  bool signer = false;
  // The one optional key of the entry. json::write gives an empty source as null and does not drop
  // the key.
  std::optional<ParsedAccountSource> source;
  bool operator==(const ParsedAccount&) const = default;
};

}  // namespace transaction_status

using transaction_status::ParsedAccountSource;

struct UiParsedLegacyMessage {
  List<transaction_status::ParsedAccount> account_keys;
  Text recent_blockhash;
  List<UiInstruction> instructions;
  bool operator==(const UiParsedLegacyMessage&) const = default;
};

// Its keys are those of the parsed form plus `header`, so a missing key cannot rule out the parsed
// form for raw JSON. What differs is the element type: account keys are bare strings here and
// objects there.
struct UiRawLegacyMessage {
  MessageHeader header;
  List<Text> account_keys;
  Text recent_blockhash;
  List<UiCompiledInstruction> instructions;
  bool operator==(const UiRawLegacyMessage&) const = default;
};

// Carries its account entries and signers in full, so a step can be understood without looking
// anything up in the batch around it.
struct UiParsedBatchStep {
  Text source;
  std::uint32_t compute_unit_limit = 0;
  Text recent_blockhash;
  List<transaction_status::ParsedAccount> account_keys;
  List<Text> step_signers;
  List<UiInstruction> instructions;
  bool operator==(const UiParsedBatchStep&) const = default;
};

// Refers to accounts and inner signers by number where the parsed step spells them out. The two
// lists differ in width: account indexes go up to 65535, inner signer indexes only to 255.
struct UiCompiledBatchStep {
  Text source;
  MessageHeader header;
  std::uint32_t compute_unit_limit = 0;
  Text recent_blockhash;
  List<std::uint16_t> account_indexes;
  List<std::uint8_t> inner_signer_indexes;
  List<UiCompiledInstruction> instructions;
  bool operator==(const UiCompiledBatchStep&) const = default;
};

// The compute unit price is set once for the whole batch, while each step has its own compute unit
// limit. The blockhash occurs at both levels, as separate members.
struct UiParsedBatchedTransactionMessages {
  Text recent_blockhash;
  std::uint64_t compute_unit_price = 0;
  List<Text> batch_signers;
  List<transaction_status::ParsedAccount> account_keys;
  List<UiParsedBatchStep> steps;
  bool operator==(const UiParsedBatchedTransactionMessages&) const = default;
};

// Signers are 16-bit numbers here and texts in the parsed form, under different keys
// (`batchSignerIndexes`, `batchSigners`), so the two batched forms already differ by a required
// key.
struct UiRawBatchedTransactionMessages {
  MessageHeaderLarge header;
  Text recent_blockhash;
  std::uint64_t compute_unit_price = 0;
  List<std::uint16_t> batch_signer_indexes;
  List<Text> account_keys;
  List<UiCompiledBatchStep> steps;
  bool operator==(const UiRawBatchedTransactionMessages&) const = default;
};

// An object with `steps` but no top-level `instructions` lacks a required key of both legacy
// forms, so it can only match a batched one.
struct UiMessage : UntaggedUnion<UiParsedLegacyMessage, UiRawLegacyMessage,
                                 UiParsedBatchedTransactionMessages, UiRawBatchedTransactionMessages> {
  using UntaggedUnion::UntaggedUnion;
  // Each of these four getters gives null unless its own alternative is held, so at most one is
  // non-null. The pointer leads into this object and must not outlive it or a change of
  // alternative. The index is the position in the base's type list; after a reorder there the
  // return types no longer match and the build fails.
  const UiParsedLegacyMessage* parsed_legacy() const { return std::get_if<0>(&as_variant()); }
  const UiRawLegacyMessage* raw_legacy() const { return std::get_if<1>(&as_variant()); }
  const UiParsedBatchedTransactionMessages* parsed_batched() const { return std::get_if<2>(&as_variant()); }
  const UiRawBatchedTransactionMessages* raw_batched() const { return std::get_if<3>(&as_variant()); }
  bool operator==(const UiMessage&) const = default;
};

template <>
struct Describe<MessageHeader> {
  using T = MessageHeader;
  static constexpr auto record =
      record_of<T>("MessageHeader", required("numRequiredSignatures", &T::num_required_signatures),
                   required("numReadonlySignedAccounts", &T::num_readonly_signed_accounts),
                   required("numReadonlyUnsignedAccounts", &T::num_readonly_unsigned_accounts));
};

template <>
struct Describe<MessageHeaderLarge> {
  using T = MessageHeaderLarge;
  static constexpr auto record =
      record_of<T>("MessageHeaderLarge", required("numSignedAccounts", &T::num_signed_accounts),
                   required("numReadonlySignedAccounts", &T::num_readonly_signed_accounts),
                   required("numReadonlyUnsignedAccounts", &T::num_readonly_unsigned_accounts));
};

template <>
struct Describe<ParsedAccountSource> {
  static constexpr std::string_view name = "ParsedAccountSource";
  // Listed in the order of the enumerators: Transaction is 0 and pairs with "transaction",
  // LookupTable is 1 and pairs with "lookupTable". Keep both lists in step.
  static constexpr std::array variants{Variant{"transaction"}, Variant{"lookupTable"}};
};

template <>
struct debug::Debug<ParsedAccountSource> {
  // The debug text is capitalised, unlike the JSON text above, hence a specialisation of its own.
  // Every value other than Transaction prints as LookupTable, so a third enumerator needs a branch
  // here.
  static void write(std::string& out, ParsedAccountSource v) {
    out.append(v == ParsedAccountSource::Transaction ? "Transaction" : "LookupTable");
  }
};

template <>
struct Describe<transaction_status::ParsedAccount> {
  using T = transaction_status::ParsedAccount;
  static constexpr auto record =
      record_of<T>("ParsedAccount", required("pubkey", &T::pubkey), required("writable", &T::writable),
                   required("signer", &T::signer), optional("source", &T::source));
};

template <>
struct Describe<UiParsedLegacyMessage> {
  using T = UiParsedLegacyMessage;
  static constexpr auto record = record_of<T>(
      "UiParsedLegacyMessage", required("accountKeys", &T::account_keys),
      required("recentBlockhash", &T::recent_blockhash), required("instructions", &T::instructions));
};

template <>
struct Describe<UiRawLegacyMessage> {
  using T = UiRawLegacyMessage;
  static constexpr auto record = record_of<T>(
      "UiRawLegacyMessage", required("header", &T::header), required("accountKeys", &T::account_keys),
      required("recentBlockhash", &T::recent_blockhash), required("instructions", &T::instructions));
};

template <>
struct Describe<UiParsedBatchStep> {
  using T = UiParsedBatchStep;
  static constexpr auto record = record_of<T>(
      "UiParsedBatchStep", required("source", &T::source),
      required("computeUnitLimit", &T::compute_unit_limit), required("recentBlockhash", &T::recent_blockhash),
      required("accountKeys", &T::account_keys), required("stepSigners", &T::step_signers),
      required("instructions", &T::instructions));
};

template <>
struct Describe<UiCompiledBatchStep> {
  using T = UiCompiledBatchStep;
  // The member pointers need the complete struct, so each description comes after its type.
  static constexpr auto record = record_of<T>(
      "UiCompiledBatchStep", required("source", &T::source), required("header", &T::header),
      required("computeUnitLimit", &T::compute_unit_limit), required("recentBlockhash", &T::recent_blockhash),
      required("accountIndexes", &T::account_indexes),
      required("innerSignerIndexes", &T::inner_signer_indexes), required("instructions", &T::instructions));
};

template <>
struct Describe<UiParsedBatchedTransactionMessages> {
  using T = UiParsedBatchedTransactionMessages;
  static constexpr auto record = record_of<T>(
      "UiParsedBatchedTransactionMessages", required("recentBlockhash", &T::recent_blockhash),
      required("computeUnitPrice", &T::compute_unit_price), required("batchSigners", &T::batch_signers),
      required("accountKeys", &T::account_keys), required("steps", &T::steps));
};

template <>
struct Describe<UiRawBatchedTransactionMessages> {
  using T = UiRawBatchedTransactionMessages;
  static constexpr auto record = record_of<T>(
      "UiRawBatchedTransactionMessages", required("header", &T::header),
      required("recentBlockhash", &T::recent_blockhash), required("computeUnitPrice", &T::compute_unit_price),
      required("batchSignerIndexes", &T::batch_signer_indexes), required("accountKeys", &T::account_keys),
      required("steps", &T::steps));
};

template <>
struct Describe<UiMessage> {
  static constexpr std::string_view untagged = "UiMessage";
  // One name per alternative, in the order of UiMessage's type list. The compiler does not check
  // that order, and with fewer than four names the rest would silently be empty.
  static constexpr std::array<std::string_view, 4> alternatives{"ParsedLegacy", "RawLegacy", "ParsedBatched",
                                                                "RawBatched"};
};

}  // namespace korbal::sdk
