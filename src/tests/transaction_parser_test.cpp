#include "pipeline/transaction_parser.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <boost/json/serialize.hpp>

#include "korbal_events/program_ids.hpp"
#include "korbal_sdk/base58.hpp"
#include "korbal_sdk/block_read.hpp"
#include "korbal_test/log_capture.hpp"
#include "korbal_test_blocks/blocks.hpp"

namespace korbal::indexer {
namespace {

using sdk::EncodedTransactionWithStatusMeta;
using sdk::UiConfirmedBlock;
using sdk::UiInstruction;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

constexpr const char* parser_target = "korbal_program_indexer::transaction_parser";

const std::string bridge_id(common::program_id_texts().bridge);
const std::string minter_id(common::program_id_texts().minter);
const std::string deposit_id(common::program_id_texts().deposit_addresses);
const std::string other_id = "5mPRW6RKLhfsAwMykSU3BSQzQDDmtC38yM1bYQxbom1";
// Valid key texts for deposit-address accounts.
const std::string key_a = sdk::Pubkey{{1}}.to_string();
const std::string key_b = sdk::Pubkey{{2}}.to_string();

// ---- block builders ------------------------------------------------------------------------

// The storage of every hand-built block of these tests: the blocks' texts and lists are views
// into it, and it lives as long as the test program.
const std::shared_ptr<sdk::BlockStorage>& storage() {
  static const auto s = std::make_shared<sdk::BlockStorage>();
  return s;
}
sdk::Text text(std::string_view s) {
  return storage()->text(s);
}
sdk::List<sdk::Text> texts(const std::vector<std::string>& list) {
  return storage()->texts(list);
}
template <class T>
sdk::List<T> list(const std::vector<T>& values) {
  return storage()->list(values);
}

std::string b58(std::vector<std::uint8_t> bytes) {
  return sdk::base58::encode(bytes);
}

UiInstruction partially(std::string program, std::vector<std::string> accounts, std::string data) {
  return UiInstruction(sdk::UiParsedInstruction(
      sdk::UiPartiallyDecodedInstruction{text(program), texts(accounts), text(data), std::nullopt}));
}
UiInstruction bridge_ix(std::vector<std::uint8_t> data,
                        std::vector<std::string> accounts = {"A0", "A1", "A2", "A3"}) {
  return partially(bridge_id, std::move(accounts), b58(std::move(data)));
}
UiInstruction minter_ix(std::vector<std::uint8_t> data) {
  return partially(minter_id, {"M0"}, b58(std::move(data)));
}
UiInstruction deposit_ix(std::vector<std::string> accounts) {
  return partially(deposit_id, std::move(accounts), "1");
}
UiInstruction compiled_ix() {
  return UiInstruction(sdk::UiCompiledInstruction{0, list<std::uint8_t>({0}), text(b58({0})), std::nullopt});
}
UiInstruction fully_parsed_ix(std::string program) {
  return UiInstruction(sdk::UiParsedInstruction(sdk::ParsedInstruction{"bridge", text(program), {}, {}}));
}

sdk::List<sdk::transaction_status::ParsedAccount> keys_of(const std::vector<std::string>& key_texts) {
  std::vector<sdk::transaction_status::ParsedAccount> keys;
  for (const auto& t : key_texts) keys.push_back({text(t), false, false, std::nullopt});
  return list(keys);
}

sdk::UiTransactionStatusMeta ok_meta() {
  return {};
}
sdk::UiTransactionStatusMeta failed_meta() {
  sdk::UiTransactionStatusMeta meta;
  meta.err = sdk::TransactionError{};
  return meta;
}

EncodedTransactionWithStatusMeta wrap(sdk::UiMessage message, const std::vector<std::string>& signatures,
                                      std::optional<sdk::UiTransactionStatusMeta> meta) {
  EncodedTransactionWithStatusMeta tx;
  tx.transaction = sdk::EncodedTransaction(sdk::UiTransaction{texts(signatures), message});
  tx.meta = meta;
  return tx;
}

// A legacy parsed transaction whose account keys list the three programs.
EncodedTransactionWithStatusMeta legacy(std::string signature, const std::vector<UiInstruction>& instructions,
                                        std::optional<sdk::UiTransactionStatusMeta> meta = ok_meta(),
                                        std::vector<std::string> keys = {"Payer", bridge_id, minter_id,
                                                                         deposit_id}) {
  std::vector<std::string> signatures;
  if (!signature.empty()) signatures.push_back(std::move(signature));
  return wrap(sdk::UiMessage(sdk::UiParsedLegacyMessage{keys_of(keys), "H", list(instructions)}), signatures,
              meta);
}

EncodedTransactionWithStatusMeta batched(std::string signature,
                                         const std::vector<std::vector<UiInstruction>>& steps,
                                         const std::vector<std::string>& batch_keys,
                                         const std::vector<std::string>& step_keys = {}) {
  sdk::UiParsedBatchedTransactionMessages message;
  message.account_keys = keys_of(batch_keys);
  std::vector<sdk::UiParsedBatchStep> built;
  for (const auto& instructions : steps) {
    sdk::UiParsedBatchStep step;
    step.account_keys = keys_of(step_keys);
    step.instructions = list(instructions);
    built.push_back(step);
  }
  message.steps = list(built);
  return wrap(sdk::UiMessage(message), {std::move(signature)}, ok_meta());
}

// A hand-written fixture block, with this service's program texts in place of the stand-ins.
UiConfirmedBlock fixture_block(std::string_view name) {
  std::string text = korbal::testing::block_fixture(name);
  const auto stand_ins = korbal::testing::default_watched_program_ids();
  const std::string* ours[] = {&bridge_id, &minter_id, &deposit_id};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t at; (at = text.find(stand_ins[i])) != std::string::npos;)
      text.replace(at, stand_ins[i].size(), *ours[i]);
  }
  auto doc = sdk::json::parse(text);
  EXPECT_TRUE(doc.has_value()) << name;
  auto block = sdk::read_block_tree(doc->root());
  EXPECT_TRUE(block.has_value()) << name;
  return block ? std::move(*block) : UiConfirmedBlock{};
}

UiConfirmedBlock block_of(const std::vector<EncodedTransactionWithStatusMeta>& transactions) {
  UiConfirmedBlock block;
  block.transactions = list(transactions);
  block.storage.storage = storage();
  return block;
}

// ---- expectations --------------------------------------------------------------------------

// Writes @B, @M and @D as the program texts, so the expected JSON stays readable.
std::string with_programs(std::string text) {
  for (auto [token, value] :
       {std::pair{"@B", &bridge_id}, std::pair{"@M", &minter_id}, std::pair{"@D", &deposit_id}}) {
    for (std::size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, 2, *value);
  }
  return text;
}

class TransactionParser : public ::testing::Test {
 protected:
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot see how oneTBB passes work between its threads (libtbb is not
  // instrumented): in that build the parse runs on the calling thread alone.
  tbb::global_control one_thread_{tbb::global_control::max_allowed_parallelism, 1};
#endif

  void SetUp() override {
    log::target(parser_target)->set_level(spdlog::level::debug);
  }
  void TearDown() override {
    log::target(parser_target)->set_level(spdlog::level::info);
  }

  // Parses the block; checks each payload's times (equal and within the call) and gives back the
  // payloads as JSON with the times written as 0.
  std::vector<std::string> parse_to_json(UiConfirmedBlock block, std::vector<std::string>* keys = nullptr) {
    const std::int64_t before = current_time_ms();
    auto result = parse_block_and_pack_envelopes(std::move(block));
    const std::int64_t after = current_time_ms();
    EXPECT_TRUE(result.has_value());
    if (!result) return {};
    std::vector<std::string> out;
    for (auto payload : result->payloads) {
      EXPECT_EQ(payload.started_at_ms, payload.ended_at_ms);
      EXPECT_GE(payload.started_at_ms, before);
      EXPECT_LE(payload.started_at_ms, after);
      payload.started_at_ms = payload.ended_at_ms = 0;
      out.push_back(common::to_json(payload));
    }
    if (keys)
      for (const auto& key : result->deposit_addresses) keys->push_back(key.to_string());
    return out;
  }
};

// The payload JSON of this service with the times written as 0.
std::string payload(std::string_view span, int n, std::string_view name, std::string_view envelope) {
  return with_programs(fmt::format(
      R"({{"event_payload_publishing_source":"KorbalProgramIndexer","span_id":"{0}:ix:{1}","parent_span_id":"{0}",)"
      R"("started_at_ms":0,"ended_at_ms":0,"name":"{2}","error":null,"is_trace_terminating":false,"attributes":{3}}})",
      span, n, name, envelope));
}

struct BlockCase {
  std::string title;
  UiConfirmedBlock block;
  std::vector<std::string> payloads;  // exact JSON, times as 0
  std::vector<std::string> keys;
  std::vector<std::string> log_lines;  // exactly these, in any order
};

std::vector<BlockCase> block_cases() {
  std::vector<BlockCase> cases;
  {
    const std::string sig =
        "3vZ8gPqDHyuQ7CpXWbK9s1xEoLdM4nRfT2aYh6jUwNkB5cJtVrSiGmA8eZoF1pXqL7dWnY3bK9sHuTgR2vCjMx4E";
    cases.push_back({
        "fixture legacy_parsed: the bridge instruction among compiled and parsed ones; the failed minter "
        "call",
        fixture_block("legacy_parsed"),
        {payload(
            "tx:" + sig, 0, "Bridge::RequestSwap(2)",
            R"({"accounts":["4uQeVj5tqViQh7yWWGStvkEG1Zmhx6uasJtWCJziofM","8szGkuLTAux9XMgZ2vtY39jVSowEcpBfFfD8hXSEqdGC"],)"
            R"("korbal_tx_id":")" +
                sig +
                R"(","instructions":{"Bridge":{"RequestSwap":2}},"program_id":"@B",)"
                R"("ix_data":[0,255,223,39,43,126,20,114]})")},
        {},
        {"DEBUG Bridge::RequestSwap(2), request pda: None"},
    });
  }
  cases.push_back({
      "fixture legacy_raw: raw messages yield nothing; other forms are not JSON; missing meta fails first",
      fixture_block("legacy_raw"),
      {},
      {},
      {"WARN Transaction is not json format", "ERROR Failed to process transaction: No meta in transaction",
       "ERROR Failed to process transaction: No meta in transaction"},
  });
  cases.push_back({
      "fixture batched_parsed: both steps scanned",
      fixture_block("batched_parsed"),
      {},
      {},
      {"WARN Unsupported bridge instruction discriminator 11",
       R"(WARN Deposit addresses program has less than 3 accounts: ["9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin"])"},
  });
  cases.push_back({
      "fixture batched_raw: a raw batch yields nothing; an account list is not JSON",
      fixture_block("batched_raw"),
      {},
      {},
      {"WARN Transaction is not json format"},
  });
  cases.push_back({"fixture empty_transactions", fixture_block("empty_transactions"), {}, {}, {}});
  cases.push_back({
      "bridge kinds at the table's edges, numbered across the bytes without a kind",
      block_of({legacy("S1", {bridge_ix({6, 0xaa}), bridge_ix({7}), bridge_ix({8}), bridge_ix({9}),
                              bridge_ix({10}), bridge_ix({11}), bridge_ix({255})})}),
      {
          payload(
              "tx:S1", 0, "Bridge::CompleteWithdrawal(2)",
              R"({"accounts":["A0","A1","A2","A3"],"korbal_tx_id":"S1","instructions":{"Bridge":{"CompleteWithdrawal":2}},"program_id":"@B","ix_data":[6,170]})"),
          payload(
              "tx:S1", 1, "Bridge::ClaimFailedRequest",
              R"({"accounts":["A0","A1","A2","A3"],"korbal_tx_id":"S1","instructions":{"Bridge":"ClaimFailedRequest"},"program_id":"@B","ix_data":[8]})"),
          payload(
              "tx:S1", 2, "Bridge::UpdateChainStatus",
              R"({"accounts":["A0","A1","A2","A3"],"korbal_tx_id":"S1","instructions":{"Bridge":"UpdateChainStatus"},"program_id":"@B","ix_data":[9]})"),
          payload(
              "tx:S1", 3, "Bridge::ResetChainConfig",
              R"({"accounts":["A0","A1","A2","A3"],"korbal_tx_id":"S1","instructions":{"Bridge":"ResetChainConfig"},"program_id":"@B","ix_data":[10]})"),
      },
      {},
      {R"(DEBUG Bridge::CompleteWithdrawal(2), request pda: "A2")",
       R"(DEBUG Bridge::ClaimFailedRequest, request pda: "A1")",
       "WARN Unsupported bridge instruction discriminator 11",
       "WARN Unsupported bridge instruction discriminator 255"},
  });
  cases.push_back({
      "minter kinds at the table's edges",
      block_of({legacy(
          "S2", {minter_ix({0, 1, 2}), minter_ix({1}), minter_ix({2}), minter_ix({6}), minter_ix({7})})}),
      {
          payload(
              "tx:S2", 0, "Minter::AddChainMetadata",
              R"({"accounts":["M0"],"korbal_tx_id":"S2","instructions":{"Minter":"AddChainMetadata"},"program_id":"@M","ix_data":[0,1,2]})"),
          payload(
              "tx:S2", 1, "Minter::InitMint",
              R"({"accounts":["M0"],"korbal_tx_id":"S2","instructions":{"Minter":"InitMint"},"program_id":"@M","ix_data":[1]})"),
      },
      {},
      {"WARN Unsupported minter instruction discriminator 7"},
  });
  cases.push_back({
      "instructions passed over use up no number",
      block_of({legacy(
          "S3", {bridge_ix({0}), compiled_ix(), fully_parsed_ix(bridge_id), partially(bridge_id, {}, ""),
                 partially(other_id, {}, b58({0})), minter_ix({3}), bridge_ix({3}, {"X0", "X1"})})}),
      {
          payload(
              "tx:S3", 0, "Bridge::RequestSwap(2)",
              R"({"accounts":["A0","A1","A2","A3"],"korbal_tx_id":"S3","instructions":{"Bridge":{"RequestSwap":2}},"program_id":"@B","ix_data":[0]})"),
          payload(
              "tx:S3", 1, "Bridge::Deposit(1)",
              R"({"accounts":["X0","X1"],"korbal_tx_id":"S3","instructions":{"Bridge":{"Deposit":1}},"program_id":"@B","ix_data":[3]})"),
      },
      {},
      {R"(DEBUG Bridge::RequestSwap(2), request pda: "A2")",
       R"(DEBUG Bridge::Deposit(1), request pda: "X1")"},
  });
  cases.push_back({
      "a batched message: the first step's payloads before the second's, one numbering",
      block_of({batched("S4", {{minter_ix({1}), bridge_ix({5})}, {bridge_ix({4})}},
                        {"Payer", minter_id, bridge_id})}),
      {
          payload(
              "tx:S4", 0, "Minter::InitMint",
              R"({"accounts":["M0"],"korbal_tx_id":"S4","instructions":{"Minter":"InitMint"},"program_id":"@M","ix_data":[1]})"),
          payload(
              "tx:S4", 1, "Bridge::RequestWithdrawal(3)",
              R"({"accounts":["A0","A1","A2","A3"],"korbal_tx_id":"S4","instructions":{"Bridge":{"RequestWithdrawal":3}},"program_id":"@B","ix_data":[5]})"),
          payload(
              "tx:S4", 2, "Bridge::UpdateDepositRequest(1)",
              R"({"accounts":["A0","A1","A2","A3"],"korbal_tx_id":"S4","instructions":{"Bridge":{"UpdateDepositRequest":1}},"program_id":"@B","ix_data":[4]})"),
      },
      {},
      {R"(DEBUG Bridge::RequestWithdrawal(3), request pda: "A3")",
       R"(DEBUG Bridge::UpdateDepositRequest(1), request pda: "A1")"},
  });
  cases.push_back({
      "a program named only in a batch step's own keys is not looked at",
      block_of({batched("S5", {{bridge_ix({0})}}, {"Payer"}, {bridge_id})}),
      {},
      {},
      {},
  });
  {
    auto tx = legacy("S6", {partially(other_id, {}, b58({1}))});
    tx.meta->inner_instructions = sdk::OptionSerializer<sdk::List<sdk::UiInnerInstructions>>(
        list(std::vector<sdk::UiInnerInstructions>{{0, list<UiInstruction>({bridge_ix({0})})}}));
    cases.push_back({"inner instructions are never read", block_of({std::move(tx)}), {}, {}, {}});
  }
  cases.push_back({
      "pre-filter: no account key names a program, so no instruction is looked at",
      block_of(
          {legacy("S7", {bridge_ix({0}), partially(bridge_id, {}, "0OIl")}, ok_meta(), {"Payer", other_id})}),
      {},
      {},
      {},
  });
  cases.push_back({
      "pre-filter: a key text one character off does not count",
      block_of({legacy("S8", {bridge_ix({0})}, ok_meta(), {bridge_id.substr(0, 43), minter_id + "1"})}),
      {},
      {},
      {},
  });
  cases.push_back({
      "failed transaction, missing meta, non-JSON and raw messages",
      [] {
        std::vector<EncodedTransactionWithStatusMeta> txs;
        txs.push_back(legacy("F1", {bridge_ix({0})}, failed_meta()));
        txs.push_back(legacy("F2", {bridge_ix({0})}, std::nullopt));
        EncodedTransactionWithStatusMeta binary;
        binary.transaction = sdk::EncodedTransaction(sdk::Text("AQID"));
        binary.meta = ok_meta();
        txs.push_back(std::move(binary));
        txs.push_back(wrap(sdk::UiMessage(sdk::UiRawLegacyMessage{{}, texts({bridge_id}), "H", {}}), {"F4"},
                           ok_meta()));
        txs.push_back(wrap(sdk::UiMessage(sdk::UiRawBatchedTransactionMessages{}), {"F5"}, ok_meta()));
        txs.push_back(legacy("OK", {minter_ix({1})}));
        return block_of(std::move(txs));
      }(),
      {payload(
          "tx:OK", 0, "Minter::InitMint",
          R"({"accounts":["M0"],"korbal_tx_id":"OK","instructions":{"Minter":"InitMint"},"program_id":"@M","ix_data":[1]})")},
      {},
      {"ERROR Failed to process transaction: No meta in transaction", "WARN Transaction is not json format"},
  });
  cases.push_back({
      "a transaction without signatures",
      block_of({legacy("", {minter_ix({0})})}),
      {payload(
          "tx:", 0, "Minter::AddChainMetadata",
          R"({"accounts":["M0"],"korbal_tx_id":"","instructions":{"Minter":"AddChainMetadata"},"program_id":"@M","ix_data":[0]})")},
      {},
      {},
  });
  cases.push_back({
      "the scan goes on after a deposit-addresses instruction; each one adds its key",
      block_of({legacy("D1", {bridge_ix({1}), deposit_ix({"x", "y", key_a}), minter_ix({1}),
                              deposit_ix({"x", "y", key_b, "w"}), bridge_ix({2}, {"A0", bridge_id, "A2"})})}),
      {
          payload(
              "tx:D1", 0, "Bridge::CompleteSwap(2)",
              R"({"accounts":["A0","A1","A2","A3"],"korbal_tx_id":"D1","instructions":{"Bridge":{"CompleteSwap":2}},"program_id":"@B","ix_data":[1]})"),
          payload(
              "tx:D1", 1, "Minter::InitMint",
              R"({"accounts":["M0"],"korbal_tx_id":"D1","instructions":{"Minter":"InitMint"},"program_id":"@M","ix_data":[1]})"),
          payload(
              "tx:D1", 2, "Bridge::ClaimFailedRequest",
              R"({"accounts":["A0","@B","A2"],"korbal_tx_id":"D1","instructions":{"Bridge":"ClaimFailedRequest"},"program_id":"@B","ix_data":[2]})"),
      },
      {key_a, key_b},
      {R"(DEBUG Bridge::CompleteSwap(2), request pda: "A2")",
       R"(DEBUG Bridge::ClaimFailedRequest, request pda: "A2")"},
  });
  cases.push_back({
      "deposit-addresses instructions that give no key; the scan goes on",
      block_of(
          {legacy("D2", {deposit_ix({"x", "y"}), deposit_ix({"x", "y", std::string(45, '1')}),
                         deposit_ix({"x", "y", "0OIl"}), deposit_ix({"x", "y", "1111"}), minter_ix({0})})}),
      {payload(
          "tx:D2", 0, "Minter::AddChainMetadata",
          R"({"accounts":["M0"],"korbal_tx_id":"D2","instructions":{"Minter":"AddChainMetadata"},"program_id":"@M","ix_data":[0]})")},
      {},
      {R"(WARN Deposit addresses program has less than 3 accounts: ["x", "y"])",
       "WARN Failed to parse deposit address account pubkey '" + std::string(45, '1') +
           "': String is the wrong size",
       "WARN Failed to parse deposit address account pubkey '0OIl': Invalid Base58 string",
       "WARN Failed to parse deposit address account pubkey '1111': String is the wrong size"},
  });
  cases.push_back({
      "two transactions touching one deposit-address account list it twice, in block order",
      block_of({legacy("K1", {deposit_ix({"x", "y", key_b})}), legacy("K2", {deposit_ix({"x", "y", key_a})}),
                legacy("K3", {deposit_ix({"x", "y", key_b})})}),
      {},
      {key_b, key_a, key_b},
      {},
  });
  cases.push_back({
      "undecodable data of another program is not decoded",
      block_of({legacy(
          "U1", {partially(other_id, {}, "0OIl"), bridge_ix({0}), partially(deposit_id, {"x"}, "0")})}),
      {payload(
          "tx:U1", 0, "Bridge::RequestSwap(2)",
          R"({"accounts":["A0","A1","A2","A3"],"korbal_tx_id":"U1","instructions":{"Bridge":{"RequestSwap":2}},"program_id":"@B","ix_data":[0]})")},
      {},
      {R"(DEBUG Bridge::RequestSwap(2), request pda: "A2")",
       R"(WARN Deposit addresses program has less than 3 accounts: ["x"])"},
  });
  cases.push_back({
      "undecodable bridge or minter data fails its transaction, dropping what it had produced",
      block_of(
          {legacy("U2", {deposit_ix({"x", "y", key_a}), minter_ix({1}), partially(bridge_id, {}, "2s0")}),
           legacy("U3", {partially(minter_id, {}, "ab\xc3\xa9")}), legacy("U4", {minter_ix({1})})}),
      {payload(
          "tx:U4", 0, "Minter::InitMint",
          R"({"accounts":["M0"],"korbal_tx_id":"U4","instructions":{"Minter":"InitMint"},"program_id":"@M","ix_data":[1]})")},
      {},
      {"ERROR Failed to process transaction: Failed to decode instruction data: InvalidCharacter { "
       "character: '0', "
       "index: 2 }",
       "ERROR Failed to process transaction: Failed to decode instruction data: NonAsciiCharacter { index: 2 "
       "}"},
  });
  cases.push_back({
      "a request index past the account list: the payload all the same, no account in the line",
      block_of({legacy("P1", {bridge_ix({5}, {"A0", "A1", "A2"}), bridge_ix({2}, {})})}),
      {
          payload(
              "tx:P1", 0, "Bridge::RequestWithdrawal(3)",
              R"({"accounts":["A0","A1","A2"],"korbal_tx_id":"P1","instructions":{"Bridge":{"RequestWithdrawal":3}},"program_id":"@B","ix_data":[5]})"),
          payload(
              "tx:P1", 1, "Bridge::ClaimFailedRequest",
              R"({"accounts":[],"korbal_tx_id":"P1","instructions":{"Bridge":"ClaimFailedRequest"},"program_id":"@B","ix_data":[2]})"),
      },
      {},
      {"DEBUG Bridge::RequestWithdrawal(3), request pda: None",
       "DEBUG Bridge::ClaimFailedRequest, request pda: None"},
  });
  return cases;
}

TEST_F(TransactionParser, BlocksToExactEnvelopes) {
  for (auto& c : block_cases()) {
    SCOPED_TRACE(c.title);
    korbal::testing::LogCapture cap(parser_target);
    std::vector<std::string> keys;
    auto payloads = parse_to_json(std::move(c.block), &keys);
    for (auto& p : c.payloads) p = with_programs(p);
    EXPECT_THAT(payloads, ElementsAreArray(c.payloads));
    EXPECT_THAT(keys, ElementsAreArray(c.keys));
    EXPECT_THAT(cap.lines(), UnorderedElementsAreArray(c.log_lines));
  }
}

TEST_F(TransactionParser, BlockWithoutTransactionListFails) {
  for (const char* name : {"no_transactions", "null_transactions"}) {
    auto result = parse_block_and_pack_envelopes(fixture_block(name));
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().message(), "No transactions in block");
  }
}

// Many transactions spread over the workers still come back in block order.
TEST_F(TransactionParser, ResultsJoinedInBlockOrder) {
  log::target(parser_target)->set_level(spdlog::level::info);
  std::vector<EncodedTransactionWithStatusMeta> txs;
  for (int i = 0; i < 2000; ++i) {
    if (i % 3 == 0)
      txs.push_back(legacy("T" + std::to_string(i), {bridge_ix({0}), minter_ix({1})}));
    else if (i % 3 == 1)
      txs.push_back(legacy("T" + std::to_string(i), {}, ok_meta(), {"Payer"}));
    else
      txs.push_back(legacy("T" + std::to_string(i), {deposit_ix({"x", "y", i % 2 ? key_a : key_b})}));
  }
  auto result = parse_block_and_pack_envelopes(block_of(std::move(txs)));
  ASSERT_TRUE(result.has_value());
  std::vector<std::string> spans, expected_spans, keys, expected_keys;
  for (const auto& p : result->payloads) spans.push_back(p.span_id);
  for (const auto& k : result->deposit_addresses) keys.push_back(k.to_string());
  for (int i = 0; i < 2000; ++i) {
    if (i % 3 == 0) {
      expected_spans.push_back(fmt::format("tx:T{}:ix:0", i));
      expected_spans.push_back(fmt::format("tx:T{}:ix:1", i));
    } else if (i % 3 == 2) {
      expected_keys.push_back(i % 2 ? key_a : key_b);
    }
  }
  EXPECT_EQ(spans, expected_spans);
  EXPECT_EQ(keys, expected_keys);
}

// Every first byte of both programs, against the kind tables of the instruction reference: the
// event name and the JSON value each byte gives, or none (with a WARN line past the known bytes).
TEST_F(TransactionParser, KindTablesOverEveryByte) {
  struct Row {
    const char* event_name;
    const char* json;
  };
  const std::map<int, Row> bridge = {
      {0, {"Bridge::RequestSwap(2)", R"({"Bridge":{"RequestSwap":2}})"}},
      {1, {"Bridge::CompleteSwap(2)", R"({"Bridge":{"CompleteSwap":2}})"}},
      {2, {"Bridge::ClaimFailedRequest", R"({"Bridge":"ClaimFailedRequest"})"}},
      {3, {"Bridge::Deposit(1)", R"({"Bridge":{"Deposit":1}})"}},
      {4, {"Bridge::UpdateDepositRequest(1)", R"({"Bridge":{"UpdateDepositRequest":1}})"}},
      {5, {"Bridge::RequestWithdrawal(3)", R"({"Bridge":{"RequestWithdrawal":3}})"}},
      {6, {"Bridge::CompleteWithdrawal(2)", R"({"Bridge":{"CompleteWithdrawal":2}})"}},
      // 7: no kind, nothing logged
      {8, {"Bridge::ClaimFailedRequest", R"({"Bridge":"ClaimFailedRequest"})"}},
      {9, {"Bridge::UpdateChainStatus", R"({"Bridge":"UpdateChainStatus"})"}},
      {10, {"Bridge::ResetChainConfig", R"({"Bridge":"ResetChainConfig"})"}},
  };
  const std::map<int, Row> minter = {
      {0, {"Minter::AddChainMetadata", R"({"Minter":"AddChainMetadata"})"}},
      {1, {"Minter::InitMint", R"({"Minter":"InitMint"})"}},
      // 2 to 6: no kind, nothing logged
  };
  auto check = [](const std::optional<common::DataInstructions>& kind, const std::map<int, Row>& table,
                  int byte) {
    auto row = table.find(byte);
    if (row == table.end()) {
      EXPECT_FALSE(kind.has_value()) << byte;
      return;
    }
    ASSERT_TRUE(kind.has_value()) << byte;
    EXPECT_EQ(common::event_name(*kind), row->second.event_name);
    EXPECT_EQ(boost::json::serialize(common::to_json_value(*kind)), row->second.json);
  };
  korbal::testing::LogCapture cap(parser_target);
  for (int byte = 0; byte < 256; ++byte) {
    const auto b = static_cast<std::uint8_t>(byte);
    check(find_bridge_instruction(b), bridge, byte);
    check(find_p_minter_instruction(b), minter, byte);
  }
  std::vector<std::string> expected;
  for (int byte = 11; byte < 256; ++byte)
    expected.push_back(fmt::format("WARN Unsupported bridge instruction discriminator {}", byte));
  for (int byte = 7; byte < 256; ++byte)
    expected.push_back(fmt::format("WARN Unsupported minter instruction discriminator {}", byte));
  EXPECT_THAT(cap.lines(), UnorderedElementsAreArray(expected));
}

}  // namespace
}  // namespace korbal::indexer
