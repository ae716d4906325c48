#pragma once
// A block as getBlock delivers it, with its transaction entries.
//
//   auto doc = json::parse(text);                  // the result value's JSON
//   auto block = read_block_tree(doc->root());     // expected<UiConfirmedBlock, ReadError>
//
// (block_read.hpp; read_block reads the text itself, faster.)
//
// `transactions` stays empty (std::nullopt) when the key is absent or null, and holds an empty list
// for an empty array.
//
// The texts, lists and raw JSON values of a block are views into the storage the block owns
// (`storage`, block_storage.hpp), shared by every copy of the block: they are valid while the block
// or a copy of it lives. Keep an owned copy (std::string, std::vector) of what must outlive it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "korbal_sdk/block_storage.hpp"
#include "korbal_sdk/describe.hpp"
#include "korbal_sdk/message.hpp"
#include "korbal_sdk/reward.hpp"
#include "korbal_sdk/transaction_status_meta.hpp"

namespace korbal::sdk {

enum class TransactionBinaryEncoding : std::uint8_t { Base58, Base64 };

template <>
struct Describe<TransactionBinaryEncoding> {
  static constexpr std::string_view name = "TransactionBinaryEncoding";
  static constexpr std::array variants{Variant{"base58"}, Variant{"base64"}};
};

template <>
struct debug::Debug<TransactionBinaryEncoding> {
  static void write(std::string& out, TransactionBinaryEncoding v) {
    out.append(v == TransactionBinaryEncoding::Base58 ? "Base58" : "Base64");
  }
};

// The `Binary` form of an encoded transaction: [text, encoding].
struct EncodedTransactionBinary {
  Text text;  // not decoded
  TransactionBinaryEncoding encoding = TransactionBinaryEncoding::Base58;
  bool operator==(const EncodedTransactionBinary&) const = default;
};

template <>
struct Describe<EncodedTransactionBinary> {
  using T = EncodedTransactionBinary;
  static constexpr auto record = tuple_of<T>("EncodedTransaction::Binary", required("text", &T::text),
                                             required("encoding", &T::encoding));
};

struct UiTransaction {
  List<Text> signatures;  // base58; the first identifies the transaction
  UiMessage message;
  bool operator==(const UiTransaction&) const = default;
};

template <>
struct Describe<UiTransaction> {
  using T = UiTransaction;
  static constexpr auto record =
      record_of<T>("UiTransaction", required("signatures", &T::signatures), required("message", &T::message));
};

struct UiAccountsList {
  List<Text> signatures;
  List<transaction_status::ParsedAccount> account_keys;
  bool operator==(const UiAccountsList&) const = default;
};

template <>
struct Describe<UiAccountsList> {
  using T = UiAccountsList;
  static constexpr auto record = record_of<T>("UiAccountsList", required("signatures", &T::signatures),
                                              required("accountKeys", &T::account_keys));
};

// One of four forms, tried in this order: LegacyBinary (a text), Binary, Json, Accounts.
struct EncodedTransaction : UntaggedUnion<Text, EncodedTransactionBinary, UiTransaction, UiAccountsList> {
  using UntaggedUnion::UntaggedUnion;
  const Text* legacy_binary() const { return std::get_if<0>(&as_variant()); }
  const EncodedTransactionBinary* binary() const { return std::get_if<1>(&as_variant()); }
  const UiTransaction* json() const { return std::get_if<2>(&as_variant()); }
  const UiAccountsList* accounts() const { return std::get_if<3>(&as_variant()); }
  bool operator==(const EncodedTransaction&) const = default;
};

template <>
struct Describe<EncodedTransaction> {
  static constexpr std::string_view untagged = "EncodedTransaction";
  // `Binary` shows through its own tuple form, `Binary(text, encoding)`.
  static constexpr std::array<std::string_view, 4> alternatives{"LegacyBinary", "", "Json", "Accounts"};
};

enum class Legacy : std::uint8_t { Legacy };

template <>
struct Describe<Legacy> {
  static constexpr std::string_view name = "Legacy";
  static constexpr std::array variants{Variant{"legacy"}};
};

template <>
struct debug::Debug<Legacy> {
  static void write(std::string& out, Legacy) { out.append("Legacy"); }
};

// "legacy" or a version number 0 to 255, tried in that order.
struct TransactionVersion : UntaggedUnion<Legacy, std::uint8_t> {
  using UntaggedUnion::UntaggedUnion;
  bool is_legacy() const { return index() == 0; }
  // The version number, or nothing for a legacy transaction.
  std::optional<std::uint8_t> number() const {
    if (const auto* n = std::get_if<1>(&as_variant())) return *n;
    return std::nullopt;
  }
  bool operator==(const TransactionVersion&) const = default;
};

template <>
struct Describe<TransactionVersion> {
  static constexpr std::string_view untagged = "TransactionVersion";
  static constexpr std::array<std::string_view, 2> alternatives{"Legacy", "Number"};
};

struct EncodedBatchStepReference {
  Text batch_transaction_signature;
  std::uint32_t batch_step_index = 0;
  bool operator==(const EncodedBatchStepReference&) const = default;
};

template <>
struct Describe<EncodedBatchStepReference> {
  using T = EncodedBatchStepReference;
  static constexpr auto record = record_of<T>(
      "EncodedBatchStepReference", required("batchTransactionSignature", &T::batch_transaction_signature),
      required("batchStepIndex", &T::batch_step_index));
};

struct EncodedTransactionWithStatusMeta {
  EncodedTransaction transaction;
  std::optional<UiTransactionStatusMeta> meta;
  std::optional<TransactionVersion> version;
  std::optional<List<UiTransactionStatusMeta>> batch_step_metas;
  std::optional<EncodedBatchStepReference> batch_step_reference;
  bool operator==(const EncodedTransactionWithStatusMeta&) const = default;
};

template <>
struct Describe<EncodedTransactionWithStatusMeta> {
  using T = EncodedTransactionWithStatusMeta;
  static constexpr auto record =
      record_of<T>("EncodedTransactionWithStatusMeta", required("transaction", &T::transaction),
                   optional("meta", &T::meta), defaulted("version", &T::version),
                   defaulted("batchStepMetas", &T::batch_step_metas),
                   defaulted("batchStepReference", &T::batch_step_reference));
};

struct UiConfirmedBlock {
  Text previous_blockhash;
  Text blockhash;
  std::uint64_t parent_slot = 0;
  std::optional<List<EncodedTransactionWithStatusMeta>> transactions;
  std::optional<List<Text>> signatures;
  std::optional<List<Reward>> rewards;
  std::optional<std::uint64_t> num_reward_partitions;
  std::optional<std::int64_t> block_time;
  std::optional<std::uint64_t> block_height;
  StorageHandle storage;  // holds every text and list above; not compared
  bool operator==(const UiConfirmedBlock&) const = default;
};

// Nothing inside a block is destroyed one by one: its storage goes as a whole.
static_assert(std::is_trivially_destructible_v<EncodedTransactionWithStatusMeta>);
static_assert(std::is_trivially_destructible_v<Reward>);

template <>
struct Describe<UiConfirmedBlock> {
  using T = UiConfirmedBlock;
  static constexpr auto record = record_of<T>(
      "UiConfirmedBlock", required("previousBlockhash", &T::previous_blockhash),
      required("blockhash", &T::blockhash), required("parentSlot", &T::parent_slot),
      defaulted("transactions", &T::transactions), defaulted("signatures", &T::signatures),
      defaulted("rewards", &T::rewards), defaulted("numRewardPartitions", &T::num_reward_partitions),
      optional("blockTime", &T::block_time), optional("blockHeight", &T::block_height));
};

}  // namespace korbal::sdk
