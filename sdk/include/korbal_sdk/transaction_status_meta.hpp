/*
 * Defines the value types for what a transaction did when it ran, each followed by the description
 * that maps its members to JSON keys. `UiTransactionStatusMeta` is the root and holds the others
 * directly, in lists or in options. The types do no parsing of their own: amounts, keys and return
 * data stay as delivered text. Text and lists are views, so the storage behind them must outlive
 * the metadata and each copy made of it.
 */
#pragma once
// The status metadata of one transaction or batch step: outcome, fee, balances,
// inner instructions, logs, token balances, rewards, return data and compute units.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korbal_sdk/describe.hpp"
#include "korbal_sdk/instruction.hpp"
#include "korbal_sdk/json/unit.hpp"
#include "korbal_sdk/option_serializer.hpp"
#include "korbal_sdk/reward.hpp"
#include "korbal_sdk/transaction_error.hpp"

namespace korbal::sdk {

// The success-or-error `status`: {"Ok":null} or {"Err":<TransactionError>}. Debug form `Ok(())`,
// `Err(<error>)`.
struct TransactionResult {
  // Ok is 0 and Err is 1, while their payloads sit at positions 1 and 2 of the variant, because
  // std::monostate takes position 0. Don't use the kind as a variant index.
  enum class Kind : std::uint8_t { Ok, Err };
  Kind kind = Kind::Ok;
  // Starts with Unit, not std::monostate, so that a default result is a complete `Ok` and compares
  // equal to another one.
  std::variant<std::monostate, Unit, TransactionError> payload{Unit{}};

  bool is_ok() const { return kind == Kind::Ok; }
  // Looks at the payload, not at `kind`, and gives null unless the error alternative is held. The
  // pointer leads into this object, so it ends with the object or with the next assignment to its
  // payload.
  const TransactionError* error() const { return std::get_if<2>(&payload); }
  bool operator==(const TransactionResult&) const = default;
};

template <>
struct Describe<TransactionResult> {
  static constexpr std::string_view name = "Result";
  // The numbers pick the payload by position: 1 is Unit, which accounts for the null in
  // {"Ok":null}, and 2 is the `TransactionError`.
  static constexpr std::array variants{Variant{"Ok", 1}, Variant{"Err", 2}};
};

struct UiInnerInstructions {
  std::uint8_t index = 0;
  // A view, so copying this struct does not copy the instructions. A change made through one
  // copy's elements shows in the others.
  List<UiInstruction> instructions;
  bool operator==(const UiInnerInstructions&) const = default;
};

template <>
struct Describe<UiInnerInstructions> {
  using T = UiInnerInstructions;
  static constexpr auto record = record_of<T>("UiInnerInstructions", required("index", &T::index),
                                              required("instructions", &T::instructions));
};

struct UiTokenAmount {
  // Optional because the number may be missing. A double is exact for whole numbers only up to
  // 2^53, so take `amount` where precision matters.
  std::optional<double> ui_amount;
  std::uint8_t decimals = 0;
  Text amount;            // as delivered, not parsed
  Text ui_amount_string;  // as delivered
  bool operator==(const UiTokenAmount&) const = default;
};

template <>
struct Describe<UiTokenAmount> {
  using T = UiTokenAmount;
  // `uiAmount` alone is marked optional; the other three keys are required, the text form of the
  // amount among them.
  static constexpr auto record =
      record_of<T>("UiTokenAmount", optional("uiAmount", &T::ui_amount), required("decimals", &T::decimals),
                   required("amount", &T::amount), required("uiAmountString", &T::ui_amount_string));
};

struct UiTransactionTokenBalance {
  std::uint8_t account_index = 0;
  Text mint;  // as delivered, not parsed as a key
  UiTokenAmount ui_token_amount;
  // Starts as `option_absent`, and so does `program_id`, so a balance built without them says that
  // the keys were absent.
  OptionSerializer<Text> owner{option_absent};
  OptionSerializer<Text> program_id{option_absent};
  bool operator==(const UiTransactionTokenBalance&) const = default;
};

template <>
struct Describe<UiTransactionTokenBalance> {
  using T = UiTransactionTokenBalance;
  // `owner` and `programId` are marked defaulted and not required, which goes with their
  // `option_absent` start values.
  static constexpr auto record =
      record_of<T>("UiTransactionTokenBalance", required("accountIndex", &T::account_index),
                   required("mint", &T::mint), required("uiTokenAmount", &T::ui_token_amount),
                   defaulted("owner", &T::owner), defaulted("programId", &T::program_id));
};

enum class UiReturnDataEncoding : std::uint8_t { Base64 };

template <>
struct Describe<UiReturnDataEncoding> {
  static constexpr std::string_view name = "UiReturnDataEncoding";
  // The variant's name is the lowercase JSON text itself, which is why the debug form needs the
  // specialization below.
  static constexpr std::array variants{Variant{"base64"}};
};

// The debug form shows the encoding as `Base64` (its JSON text is "base64").
template <>
struct debug::Debug<UiReturnDataEncoding> {
  // Ignores the value, since the enum has a single member. A second encoding would need a switch
  // here as well as a new table entry.
  static void write(std::string& out, UiReturnDataEncoding) { out.append("Base64"); }
};

struct UiTransactionReturnData {
  Text program_id;
  // Text first, then its encoding; swapping the two would change the order of the described pair.
  std::pair<Text, UiReturnDataEncoding> data;  // the text is not decoded
  bool operator==(const UiTransactionReturnData&) const = default;
};

template <>
struct Describe<UiTransactionReturnData> {
  using T = UiTransactionReturnData;
  static constexpr auto record = record_of<T>(
      "UiTransactionReturnData", required("programId", &T::program_id), required("data", &T::data));
};

struct UiTransactionStatusMeta {
  // The outcome is held twice, here and in `status`. Nothing in this struct makes the two agree,
  // so code that builds one by hand must set both.
  std::optional<TransactionError> err;
  TransactionResult status;
  std::uint64_t fee = 0;
  List<std::uint64_t> pre_balances;
  List<std::uint64_t> post_balances;
  OptionSerializer<List<UiInnerInstructions>> inner_instructions;
  OptionSerializer<List<Text>> log_messages;
  OptionSerializer<List<UiTransactionTokenBalance>> pre_token_balances;
  OptionSerializer<List<UiTransactionTokenBalance>> post_token_balances;
  OptionSerializer<List<Reward>> rewards;
  // Given `option_absent` explicitly, unlike the five option fields above, which are
  // default-constructed.
  OptionSerializer<UiTransactionReturnData> return_data{option_absent};
  std::uint64_t compute_units_consumed = 0;
  bool operator==(const UiTransactionStatusMeta&) const = default;
};

template <>
struct Describe<UiTransactionStatusMeta> {
  using T = UiTransactionStatusMeta;
  // The member pointers tie each camelCase key to its field, so renaming a member leaves the JSON
  // unchanged as long as the key string stays.
  static constexpr auto record = record_of<T>(
      "UiTransactionStatusMeta", optional("err", &T::err), required("status", &T::status),
      required("fee", &T::fee), required("preBalances", &T::pre_balances),
      required("postBalances", &T::post_balances), defaulted("innerInstructions", &T::inner_instructions),
      defaulted("logMessages", &T::log_messages), defaulted("preTokenBalances", &T::pre_token_balances),
      defaulted("postTokenBalances", &T::post_token_balances), defaulted("rewards", &T::rewards),
      defaulted("returnData", &T::return_data), required("computeUnitsConsumed", &T::compute_units_consumed));
};

}  // namespace korbal::sdk
