/*
 * Gives instruction kinds, envelopes and event payloads their text and JSON forms. Names come from
 * constant tables indexed by enum value, and a bridge row also says whether its kind has an index,
 * which shapes both the text and the JSON. The variant overloads wrap the result of the per-kind
 * ones in a family name, and the envelope conversion nests that value. Envelopes are built as a
 * JSON tree, whereas event payloads are written straight into a string.
 */
#include "korbal_events/envelope.hpp"

#include <array>
#include <cstddef>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "korbal_events/program_ids.hpp"

namespace korbal::common {
namespace {

// Indexed by the enum's numeric value, so the order here must follow the enum; the texts go into
// the published JSON as they stand.
constexpr std::array<std::string_view, 3> source_names{"Quorvane", "Ostrelin", "KorbalProgramIndexer"};

// The flag decides three things: whether the text has a "(n)" suffix, whether the JSON is an
// object or a plain string, and whether the stored index is used as the PDA index.
struct BridgeKindRow {
  std::string_view name;
  bool carries_index;
};

// One row per DataBridgeInstructions::Kind, in declaration order.
constexpr std::array<BridgeKindRow, 10> bridge_kinds{{
    {"RequestSwap", true},
    {"CompleteSwap", true},
    {"ClaimFailedRequest", false},
    {"Deposit", true},
    {"UpdateDepositRequest", true},
    {"RequestWithdrawal", true},
    {"CompleteWithdrawal", true},
    {"UpdateChainConfig", false},
    {"UpdateChainStatus", false},
    {"ResetChainConfig", false},
}};

// One name per DataMinterInstructions value, in declaration order.
constexpr std::array<std::string_view, 7> minter_kinds{
    "AddChainMetadata",
    "InitMint",
    "Mint",
    "UpdateWhitelistedDepositMint",
    "WhitelistDepositMint",
    "CreateUnifiedMintMap",
    "AccountBurnedAmount",
};

// There is no range check, so the kind must be one of the ten in the table. The reference points
// into static data and stays valid.
const BridgeKindRow& row_of(const DataBridgeInstructions& kind) {
  return bridge_kinds[static_cast<std::size_t>(kind.kind)];
}

// Borrows the characters without copying them, so the source text must outlive the view.
boost::json::string_view json_view(std::string_view text) {
  return {text.data(), text.size()};
}

// Gives the {"Deposit":1} shape; nesting two calls gives {"Bridge":{"Deposit":1}}.
boost::json::value single_key_object(std::string_view key, boost::json::value inner) {
  boost::json::object object;
  object.emplace(json_view(key), std::move(inner));
  return object;
}

// Appends `text` as a JSON string, or null when absent.
void append_json_text(std::string& out, const std::optional<std::string>& text) {
  // Tests presence, not content: a present but empty string is written as "", not null.
  if (text) {
    out += boost::json::serialize(json_view(*text));
  } else {
    out += "null";
  }
}

}  // namespace

std::string_view to_string(EventPayloadPublishingSource source) {
  return source_names[static_cast<std::size_t>(source)];
}

bool DataBridgeInstructions::carries_index() const {
  return row_of(*this).carries_index;
}

std::optional<std::uint64_t> DataBridgeInstructions::resolve_pda_index(
    std::span<const std::string> accounts) const {
  // Kinds with their own index ignore the account list, even an empty one.
  if (carries_index()) return index;
  if (kind != Kind::ClaimFailedRequest) return std::nullopt;
  // A claim names its request account second, unless the bridge program itself sits there.
  if (accounts.size() < 2) return 1;
  // The result is a zero-based position: {"A", bridge, "C"} gives 2 and {"A", "B", "C"} gives 1.
  // It is not checked against the list's length.
  return accounts[1] == program_id_texts().bridge ? 2 : 1;
}

std::string to_string(const DataBridgeInstructions& kind) {
  const auto& row = row_of(kind);
  if (!row.carries_index) return std::string(row.name);
  return fmt::format("{}({})", row.name, kind.index);
}

std::string_view to_string(DataMinterInstructions kind) {
  return minter_kinds[static_cast<std::size_t>(kind)];
}

// Anything that is not a bridge instruction counts as "Minter", so a further family would need its
// own branch here.
std::string_view family_name(const DataInstructions& kind) {
  return std::holds_alternative<DataBridgeInstructions>(kind) ? "Bridge" : "Minter";
}

std::string event_name(const DataInstructions& kind) {
  // The visit picks the to_string overload for the held alternative, while the prefix is taken
  // from the whole variant.
  return std::visit([&](const auto& k) { return fmt::format("{}::{}", family_name(kind), to_string(k)); },
                    kind);
}

boost::json::value to_json_value(const DataBridgeInstructions& kind) {
  const auto& row = row_of(kind);
  if (!row.carries_index) return boost::json::string(json_view(row.name));
  // The index stays an unsigned 64-bit number, so even 18446744073709551615 is written exactly.
  return single_key_object(row.name, kind.index);
}

boost::json::value to_json_value(DataMinterInstructions kind) {
  return boost::json::string(json_view(to_string(kind)));
}

boost::json::value to_json_value(const DataInstructions& kind) {
  return std::visit([&](const auto& k) { return single_key_object(family_name(kind), to_json_value(k)); },
                    kind);
}

boost::json::value to_json_value(const DataEnvelope& envelope) {
  boost::json::array accounts;
  accounts.reserve(envelope.accounts.size());
  for (const auto& account : envelope.accounts) accounts.emplace_back(json_view(account));

  boost::json::array data;
  data.reserve(envelope.ix_data.size());
  // Bytes become an array of numbers, so {5, 0, 255} is written as [5,0,255].
  for (std::uint8_t byte : envelope.ix_data) data.emplace_back(static_cast<std::uint64_t>(byte));

  boost::json::object object;
  // Matches the five keys below, which are serialised in the order they are inserted.
  object.reserve(5);
  object.emplace("accounts", std::move(accounts));
  object.emplace("korbal_tx_id", json_view(envelope.korbal_tx_id));
  object.emplace("instructions", to_json_value(envelope.instructions));
  object.emplace("program_id", json_view(envelope.program_id));
  object.emplace("ix_data", std::move(data));
  return object;
}

std::string to_json(const GenericOtelEventPayload& payload) {
  // Written key by key so that the attributes are serialised in place, not copied into a tree.
  std::string out;
  // A starting capacity only; longer payloads still grow the string.
  out.reserve(256);
  // The first key has no comma before it; each later fragment brings its own, so keys can be added
  // without tracking separators.
  out += "{\"event_payload_publishing_source\":";
  out += boost::json::serialize(json_view(to_string(payload.event_payload_publishing_source)));
  out += ",\"span_id\":";
  out += boost::json::serialize(json_view(payload.span_id));
  out += ",\"parent_span_id\":";
  append_json_text(out, payload.parent_span_id);
  out += fmt::format(",\"started_at_ms\":{},\"ended_at_ms\":{}", payload.started_at_ms, payload.ended_at_ms);
  out += ",\"name\":";
  out += boost::json::serialize(json_view(payload.name));
  out += ",\"error\":";
  append_json_text(out, payload.error);
  out += payload.is_trace_terminating ? ",\"is_trace_terminating\":true" : ",\"is_trace_terminating\":false";
  out += ",\"attributes\":";
  out += payload.attributes ? boost::json::serialize(*payload.attributes) : std::string("null");
  out += '}';
  return out;
}

}  // namespace korbal::common
