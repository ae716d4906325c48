/*
 * Pins the exact texts and JSON that the conversions give, comparing whole strings so that a
 * change in key order, spacing, escaping or number form fails. Table-driven cases cover the
 * instruction kinds and the account-based index rule, and separate tests cover full and sparse
 * envelopes and payloads. Expected JSON is in raw strings, so a backslash seen there is a
 * backslash in the output.
 */
#include "korbal_events/envelope.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "korbal_events/program_ids.hpp"

namespace korbal::common {
namespace {

using B = DataBridgeInstructions;
using M = DataMinterInstructions;

// The literals catch a change to the key constants, which comparing against a fresh conversion
// alone would not.
TEST(ProgramIds, TextsAreTheBase58OfTheFixedKeys) {
  const auto& texts = program_id_texts();
  EXPECT_EQ(texts.bridge, "9BqXxagbR4XhxHxr81FPz3QgCnh66pLpLVCB69BgVF4w");
  EXPECT_EQ(texts.minter, "HoNrV7vx1mrDEnEKkAZMxBdiD5kWMsVaZWsZq7xwsC9n");
  EXPECT_EQ(texts.deposit_addresses, "4vQ82URQdtj7oTwWyHqSJctTbPp17snXd29uU3b15iCd");
  // The temporary text lives until the end of the comparison, so its view is valid here.
  EXPECT_EQ(texts.bridge, BRIDGE_PROGRAM_ID.to_text().view());
}

// One kind with both of its expected forms, so the two outputs are checked from the same value.
struct KindCase {
  DataInstructions kind;
  std::string text;  // event name
  std::string json;  // the "instructions" value
};

// Covers all ten bridge kinds and all seven minter kinds, so a name table out of step with its
// enum shows up as a wrong name.
TEST(DataInstructions, TextFormsAndJsonOfEveryKind) {
  // CompleteWithdrawal takes the largest unsigned 64-bit value, to show that neither form rounds
  // it or turns it negative.
  const std::vector<KindCase> cases = {
      {B::RequestSwap(2), "Bridge::RequestSwap(2)", R"({"Bridge":{"RequestSwap":2}})"},
      {B::CompleteSwap(2), "Bridge::CompleteSwap(2)", R"({"Bridge":{"CompleteSwap":2}})"},
      {B::ClaimFailedRequest(), "Bridge::ClaimFailedRequest", R"({"Bridge":"ClaimFailedRequest"})"},
      {B::Deposit(1), "Bridge::Deposit(1)", R"({"Bridge":{"Deposit":1}})"},
      {B::UpdateDepositRequest(1), "Bridge::UpdateDepositRequest(1)",
       R"({"Bridge":{"UpdateDepositRequest":1}})"},
      {B::RequestWithdrawal(3), "Bridge::RequestWithdrawal(3)", R"({"Bridge":{"RequestWithdrawal":3}})"},
      {B::CompleteWithdrawal(18446744073709551615u), "Bridge::CompleteWithdrawal(18446744073709551615)",
       R"({"Bridge":{"CompleteWithdrawal":18446744073709551615}})"},
      {B::UpdateChainConfig(), "Bridge::UpdateChainConfig", R"({"Bridge":"UpdateChainConfig"})"},
      {B::UpdateChainStatus(), "Bridge::UpdateChainStatus", R"({"Bridge":"UpdateChainStatus"})"},
      {B::ResetChainConfig(), "Bridge::ResetChainConfig", R"({"Bridge":"ResetChainConfig"})"},
      {M::AddChainMetadata, "Minter::AddChainMetadata", R"({"Minter":"AddChainMetadata"})"},
      {M::InitMint, "Minter::InitMint", R"({"Minter":"InitMint"})"},
      {M::Mint, "Minter::Mint", R"({"Minter":"Mint"})"},
      {M::UpdateWhitelistedDepositMint, "Minter::UpdateWhitelistedDepositMint",
       R"({"Minter":"UpdateWhitelistedDepositMint"})"},
      {M::WhitelistDepositMint, "Minter::WhitelistDepositMint", R"({"Minter":"WhitelistDepositMint"})"},
      {M::CreateUnifiedMintMap, "Minter::CreateUnifiedMintMap", R"({"Minter":"CreateUnifiedMintMap"})"},
      {M::AccountBurnedAmount, "Minter::AccountBurnedAmount", R"({"Minter":"AccountBurnedAmount"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_name(c.kind), c.text);
    // The expected text is added to the failure message to tell which row of the table failed.
    EXPECT_EQ(boost::json::serialize(to_json_value(c.kind)), c.json) << c.text;
  }
}

// Covers the three outcomes: a position found from the accounts, the kind's own index, and no
// index at all.
TEST(DataBridgeInstructions, ResolvePdaIndex) {
  // An owned copy, because the cases below build near-miss texts from it with substr and +.
  const std::string bridge(program_id_texts().bridge);
  struct Case {
    B kind;
    std::vector<std::string> accounts;
    std::optional<std::uint64_t> expected;
  };
  // The near misses show that the whole text is compared: one with its last character replaced and
  // one with a character added both give 1. With {bridge} alone the bridge is first, not second,
  // so that also gives 1.
  const std::vector<Case> cases = {
      {B::ClaimFailedRequest(), {"A", bridge, "C"}, 2},
      {B::ClaimFailedRequest(), {"A", "B", "C"}, 1},
      // Same length as the bridge text but one byte apart: not the bridge.
      {B::ClaimFailedRequest(), {"A", bridge.substr(0, bridge.size() - 1) + "x"}, 1},
      {B::ClaimFailedRequest(), {"A", bridge + "1"}, 1},
      {B::ClaimFailedRequest(), {bridge}, 1},
      {B::ClaimFailedRequest(), {}, 1},
      {B::RequestWithdrawal(3), {"A", "B"}, 3},
      {B::RequestSwap(2), {}, 2},
      {B::UpdateChainStatus(), {"A", bridge, "C"}, std::nullopt},
      {B::UpdateChainConfig(), {}, std::nullopt},
      {B::ResetChainConfig(), {}, std::nullopt},
  };
  // The message names only the kind, so several ClaimFailedRequest rows look alike there; the
  // expected value helps to tell them apart.
  for (const auto& c : cases)
    EXPECT_EQ(c.kind.resolve_pda_index(c.accounts), c.expected) << to_string(c.kind);
}

TEST(DataEnvelope, JsonKeysInFieldOrderAndDataAsNumbers) {
  // The quote inside the second account checks escaping, and bytes 0 and 255 check both ends of
  // the byte range.
  DataEnvelope envelope{
      .accounts = {"Acc1", "Acc\"2"},
      .korbal_tx_id = "sig",
      .instructions = B::RequestWithdrawal(3),
      .program_id = "Prog",
      .ix_data = {5, 0, 255},
  };
  EXPECT_EQ(
      boost::json::serialize(to_json_value(envelope)),
      R"({"accounts":["Acc1","Acc\"2"],"korbal_tx_id":"sig","instructions":{"Bridge":{"RequestWithdrawal":3}},)"
      R"("program_id":"Prog","ix_data":[5,0,255]})");

  // Fields left out take their defaults, and the output must still have all five keys, with empty
  // arrays and strings rather than null.
  DataEnvelope empty{.instructions = M::InitMint};
  EXPECT_EQ(
      boost::json::serialize(to_json_value(empty)),
      R"({"accounts":[],"korbal_tx_id":"","instructions":{"Minter":"InitMint"},"program_id":"","ix_data":[]})");
}

TEST(GenericOtelEventPayload, CompactJsonOfAFullPayload) {
  // The attributes have "z" before "a", so the expected text also shows that their keys keep the
  // parsed order and are not sorted.
  GenericOtelEventPayload payload{
      .event_payload_publishing_source = EventPayloadPublishingSource::KorbalProgramIndexer,
      .span_id = "tx:abc:ix:0",
      .parent_span_id = "tx:abc",
      .started_at_ms = 1700000000123,
      .ended_at_ms = 1700000000123,
      .name = "Bridge::RequestSwap(2)",
      .error = std::nullopt,
      .is_trace_terminating = false,
      .attributes = boost::json::parse(R"({"z":1,"a":[2]})"),
  };
  EXPECT_EQ(to_json(payload),
            R"j({"event_payload_publishing_source":"KorbalProgramIndexer","span_id":"tx:abc:ix:0",)j"
            R"j("parent_span_id":"tx:abc","started_at_ms":1700000000123,"ended_at_ms":1700000000123,)j"
            R"j("name":"Bridge::RequestSwap(2)","error":null,"is_trace_terminating":false,)j"
            R"j("attributes":{"z":1,"a":[2]}})j");
}

TEST(GenericOtelEventPayload, AbsentFieldsAreNullAndTextsEscaped) {
  GenericOtelEventPayload payload{
      .event_payload_publishing_source = EventPayloadPublishingSource::Quorvane,
      .span_id = "a\"b\\c\n",
      .started_at_ms = -5,
      .ended_at_ms = 0,
      .name = "",
      .error = "bad \x01",
      .is_trace_terminating = true,
  };
  EXPECT_EQ(
      to_json(payload),
      R"({"event_payload_publishing_source":"Quorvane","span_id":"a\"b\\c\n","parent_span_id":null,)"
      R"("started_at_ms":-5,"ended_at_ms":0,"name":"","error":"bad \u0001","is_trace_terminating":true,)"
      R"("attributes":null})");
}

TEST(EventPayloadPublishingSource, JsonTexts) {
  for (auto [source, text] :
       {std::pair{EventPayloadPublishingSource::Quorvane, "Quorvane"},
        std::pair{EventPayloadPublishingSource::Ostrelin, "Ostrelin"},
        std::pair{EventPayloadPublishingSource::KorbalProgramIndexer, "KorbalProgramIndexer"}}) {
    // Only the source is set; the other fields do not matter because just the start of the JSON is
    // compared.
    GenericOtelEventPayload payload{.event_payload_publishing_source = source};
    // The closing quote and comma are part of the prefix, so a longer name that merely begins with
    // the expected one would fail.
    EXPECT_TRUE(
        to_json(payload).starts_with(std::string(R"({"event_payload_publishing_source":")") + text + "\","));
  }
}

}  // namespace
}  // namespace korbal::common
