#pragma once
// The records this service publishes: one GenericOtelEventPayload per reported program
// instruction, whose attributes carry the JSON of a DataEnvelope describing that instruction.
// They are built once by the block parser and only ever written out, never read back.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace korbal::common {

// The service that published an event; this service always names itself.
enum class EventPayloadPublishingSource : std::uint8_t { Quorvane, Ostrelin, KorbalProgramIndexer };

// "Quorvane", "Ostrelin", "KorbalProgramIndexer": both the text form and the JSON text.
std::string_view to_string(EventPayloadPublishingSource source);

// A kind of bridge-program instruction. Six kinds carry the position of their request account
// in the instruction's account list; the others carry nothing (`index` stays 0).
struct DataBridgeInstructions {
  enum class Kind : std::uint8_t {
    RequestSwap,
    CompleteSwap,
    ClaimFailedRequest,
    Deposit,
    UpdateDepositRequest,
    RequestWithdrawal,
    CompleteWithdrawal,
    UpdateChainConfig,
    UpdateChainStatus,
    ResetChainConfig,
  };

  Kind kind = Kind::RequestSwap;
  std::uint64_t index = 0;

  static constexpr DataBridgeInstructions RequestSwap(std::uint64_t i) { return {Kind::RequestSwap, i}; }
  static constexpr DataBridgeInstructions CompleteSwap(std::uint64_t i) { return {Kind::CompleteSwap, i}; }
  static constexpr DataBridgeInstructions ClaimFailedRequest() { return {Kind::ClaimFailedRequest, 0}; }
  static constexpr DataBridgeInstructions Deposit(std::uint64_t i) { return {Kind::Deposit, i}; }
  static constexpr DataBridgeInstructions UpdateDepositRequest(std::uint64_t i) {
    return {Kind::UpdateDepositRequest, i};
  }
  static constexpr DataBridgeInstructions RequestWithdrawal(std::uint64_t i) {
    return {Kind::RequestWithdrawal, i};
  }
  static constexpr DataBridgeInstructions CompleteWithdrawal(std::uint64_t i) {
    return {Kind::CompleteWithdrawal, i};
  }
  static constexpr DataBridgeInstructions UpdateChainConfig() { return {Kind::UpdateChainConfig, 0}; }
  static constexpr DataBridgeInstructions UpdateChainStatus() { return {Kind::UpdateChainStatus, 0}; }
  static constexpr DataBridgeInstructions ResetChainConfig() { return {Kind::ResetChainConfig, 0}; }

  // Whether this kind carries a request-account index.
  bool carries_index() const;

  // The position of the request account in `accounts`, the instruction's account list: the
  // carried index, a position worked out from the list for a failed-request claim, or nothing
  // for the kinds without a request account. The position is not checked against the list.
  std::optional<std::uint64_t> resolve_pda_index(std::span<const std::string> accounts) const;

  bool operator==(const DataBridgeInstructions&) const = default;
};

// A kind of minter-program instruction.
enum class DataMinterInstructions : std::uint8_t {
  AddChainMetadata,
  InitMint,
  Mint,
  UpdateWhitelistedDepositMint,
  WhitelistDepositMint,
  CreateUnifiedMintMap,
  AccountBurnedAmount,
};

// The kind of a reported instruction: a bridge kind or a minter kind.
using DataInstructions = std::variant<DataBridgeInstructions, DataMinterInstructions>;

// The variant name, followed by the index in parentheses where one is carried: "RequestSwap(2)".
std::string to_string(const DataBridgeInstructions& kind);
// The variant name: "InitMint".
std::string_view to_string(DataMinterInstructions kind);
// "Bridge" or "Minter".
std::string_view family_name(const DataInstructions& kind);
// The event name of an instruction of this kind: "Bridge::RequestSwap(2)", "Minter::InitMint".
std::string event_name(const DataInstructions& kind);

// One reported instruction, as the chain delivered it.
struct DataEnvelope {
  std::vector<std::string> accounts{};  // the instruction's own account texts, in its order
  std::string korbal_tx_id{};           // first signature of the transaction, empty if none
  DataInstructions instructions{};
  std::string program_id{};             // the called program's base58 text
  std::vector<std::uint8_t> ix_data{};  // the whole decoded data, kind byte included

  bool operator==(const DataEnvelope&) const = default;
};

// {"RequestSwap":2} for a kind with an index, "ClaimFailedRequest" for one without.
boost::json::value to_json_value(const DataBridgeInstructions& kind);
// "InitMint".
boost::json::value to_json_value(DataMinterInstructions kind);
// {"Bridge":<bridge kind>} or {"Minter":<minter kind>}.
boost::json::value to_json_value(const DataInstructions& kind);
// The envelope object, keys in field order; ix_data as an array of numbers 0 to 255.
boost::json::value to_json_value(const DataEnvelope& envelope);

// A published trace event.
struct GenericOtelEventPayload {
  EventPayloadPublishingSource event_payload_publishing_source =
      EventPayloadPublishingSource::KorbalProgramIndexer;
  std::string span_id{};
  std::optional<std::string> parent_span_id{};
  std::int64_t started_at_ms = 0;
  std::int64_t ended_at_ms = 0;
  std::string name{};
  std::optional<std::string> error{};
  bool is_trace_terminating = false;
  std::optional<boost::json::value> attributes{};

  bool operator==(const GenericOtelEventPayload&) const = default;
};

// Compact JSON, keys in field order, absent optional fields written as null.
std::string to_json(const GenericOtelEventPayload& payload);

}  // namespace korbal::common
