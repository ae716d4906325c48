/*
 * Turns a block's transactions into event payloads and deposit-address keys. pack_envelopes runs
 * parse_transaction on them in parallel, then joins the results serially in block order.
 * parse_transaction filters out transactions of no interest and passes the rest through
 * scan_instructions, which picks a handler by program id and gathers output in one
 * TransactionScan. That scan belongs to a single transaction, so the workers share no mutable
 * parsing state. An undecodable bridge or minter instruction costs its own transaction's output,
 * not the block's.
 */
#include "pipeline/transaction_parser.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "korbal_base/log.hpp"
#include "korbal_events/program_ids.hpp"
#include "korbal_sdk/base58.hpp"
#include "korbal_sdk/debug.hpp"
#include "korbal_sdk/display.hpp"

namespace korbal::indexer {
namespace {

using common::DataBridgeInstructions;
using common::DataInstructions;
using common::DataMinterInstructions;
using B = DataBridgeInstructions;
using M = DataMinterInstructions;

// The static is initialised once even when several workers log first at the same time, and it
// keeps the returned reference valid after the call.
spdlog::logger& logger() {
  static const auto log = korbal::log::target("korbal_program_indexer::transaction_parser");
  return *log;
}

// Bridge kinds by first data byte; bytes past the table have no kind and are reported.
constexpr std::array<std::optional<B>, 11> bridge_kind_by_byte{
    B::RequestSwap(2),          B::CompleteSwap(2),      B::ClaimFailedRequest(),  B::Deposit(1),
    B::UpdateDepositRequest(1), B::RequestWithdrawal(3), B::CompleteWithdrawal(2), std::nullopt,
    B::ClaimFailedRequest(),    B::UpdateChainStatus(),  B::ResetChainConfig(),
};

// Minter kinds by first data byte; bytes past the table have no kind and are reported.
constexpr std::array<std::optional<M>, 7> minter_kind_by_byte{
    M::AddChainMetadata, M::InitMint, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
};

// Separates a known byte without a reported kind from an unknown byte. With the bridge table, byte
// 2 gives ClaimFailedRequest, byte 7 hits an empty entry and returns nothing silently, and byte 11
// is past the end and logs a warning.
template <class Kind, std::size_t N>
std::optional<DataInstructions> look_up(const std::array<std::optional<Kind>, N>& table, std::uint8_t byte,
                                        std::string_view program) {
  if (byte < N) {
    if (const auto& kind = table[byte]) return DataInstructions(*kind);
    return std::nullopt;
  }
  logger().warn("Unsupported {} instruction discriminator {}", program, byte);
  return std::nullopt;
}

// Exact text equality. Key texts of the same length rarely share their first character, so that
// check settles almost every mismatch before the full comparison.
bool same_text(std::string_view a, std::string_view b) {
  // The emptiness test guards front(), which is undefined on an empty view.
  return a.size() == b.size() && (a.empty() || a.front() == b.front()) && a == b;
}

// The working state of one transaction's scan.
struct TransactionScan {
  // Borrowed from the transaction being parsed, so a scan must not outlive it.
  std::string_view signature;
  std::string span;
  // Counts packed payloads, not instruction positions: if the second of three instructions is
  // skipped, the others get 0 and 1.
  std::uint32_t n = 0;
  PackedEnvelopes out;
};

// Takes the key from the third account. Too few accounts or an unparsable key is logged and
// skipped, so the transaction's other instructions still count.
void note_deposit_address(const sdk::UiPartiallyDecodedInstruction& ix, TransactionScan& scan) {
  if (ix.accounts.size() < 3) {
    logger().warn("Deposit addresses program has less than 3 accounts: {}", sdk::debug::format(ix.accounts));
    return;
  }
  const std::string_view text = ix.accounts[2];
  auto key = sdk::Pubkey::from_str(text);
  if (!key) {
    logger().warn("Failed to parse deposit address account pubkey '{}': {}", text,
                  sdk::to_string(key.error()));
    return;
  }
  scan.out.deposit_addresses.push_back(*key);
}

void log_request_pda(const B& kind, std::span<const std::string> accounts) {
  // Checked first so that resolving the index and formatting the key cost nothing when debug lines
  // are off.
  if (!logger().should_log(spdlog::level::debug)) return;
  auto index = kind.resolve_pda_index(accounts);
  if (!index) return;
  // An index past the account list names no account; the line says so rather than read past it.
  std::string pda = *index < accounts.size() ? sdk::debug::format(accounts[*index]) : std::string("None");
  logger().debug("Bridge::{}, request pda: {}", common::to_string(kind), pda);
}

void pack_payload(const sdk::UiPartiallyDecodedInstruction& ix, DataInstructions kind,
                  std::vector<std::uint8_t> data, TransactionScan& scan) {
  // The envelope owns copies of the block's texts: it outlives the block.
  common::DataEnvelope envelope{
      .accounts = std::vector<std::string>(ix.accounts.begin(), ix.accounts.end()),
      .korbal_tx_id = std::string(scan.signature),
      .instructions = kind,
      .program_id = ix.program_id.str(),
      .ix_data = std::move(data),
  };
  auto attributes = common::to_json_value(envelope);
  // Read once and used for both start and end, so the payload's span has zero duration.
  const std::int64_t t = current_time_ms();
  if (const auto* bridge = std::get_if<B>(&kind)) log_request_pda(*bridge, envelope.accounts);
  scan.out.payloads.push_back(common::GenericOtelEventPayload{
      .event_payload_publishing_source = common::EventPayloadPublishingSource::KorbalProgramIndexer,
      .span_id = fmt::format("{}:ix:{}", scan.span, scan.n),
      .parent_span_id = scan.span,
      .started_at_ms = t,
      .ended_at_ms = t,
      .name = common::event_name(kind),
      .error = std::nullopt,
      .is_trace_terminating = false,
      .attributes = std::move(attributes),
  });
  // Advanced only after a payload is stored, which keeps span ids unique and gapless within the
  // transaction: signature "abc" yields "tx:abc:ix:0", then "tx:abc:ix:1".
  ++scan.n;
}

// The most instruction data one transaction can carry: a whole transaction fits in 1232 bytes.
constexpr std::size_t max_instruction_data_bytes = 1232;

// Scans one list of top-level instructions. Only a bridge or minter instruction whose data is
// not base58 stops the scan, failing the transaction.
Result<void> scan_instructions(std::span<const sdk::UiInstruction> instructions, TransactionScan& scan) {
  const auto& ids = common::program_id_texts();
  for (const auto& instruction : instructions) {
    const auto* ix = instruction.partially_decoded();
    if (ix == nullptr) continue;
    const std::string_view program = ix->program_id;
    // Handled before any decoding, so the data of a deposit-address instruction is never read and
    // cannot fail the transaction.
    if (same_text(program, ids.deposit_addresses)) {
      note_deposit_address(*ix, scan);
      continue;
    }
    const bool bridge = same_text(program, ids.bridge);
    if (!bridge && !same_text(program, ids.minter)) continue;
    auto data = sdk::base58::decode(ix->data, max_instruction_data_bytes);
    // Returning here also drops what the scan gathered earlier, because its output is handed over
    // only on success.
    if (!data)
      return fail(fmt::format("Failed to decode instruction data: {}", sdk::base58::to_debug(data.error())));
    // Without a first byte there is no kind to look up, and front() on an empty vector is
    // undefined.
    if (data->empty()) continue;
    const std::uint8_t first = data->front();
    // The same byte means different things per program: 0 is RequestSwap for the bridge but
    // AddChainMetadata for the minter.
    auto kind = bridge ? find_bridge_instruction(first) : find_p_minter_instruction(first);
    if (!kind) continue;
    pack_payload(*ix, *kind, std::move(*data), scan);
  }
  return {};
}

// Whether any of the message's account keys is one of the three programs.
bool mentions_a_program(std::span<const sdk::transaction_status::ParsedAccount> keys) {
  const auto& ids = common::program_id_texts();
  for (const auto& key : keys) {
    const std::string_view text = key.pubkey;
    if (same_text(text, ids.bridge) || same_text(text, ids.minter) || same_text(text, ids.deposit_addresses))
      return true;
  }
  return false;
}

}  // namespace

std::optional<DataInstructions> find_bridge_instruction(std::uint8_t discriminator) {
  return look_up(bridge_kind_by_byte, discriminator, "bridge");
}

// Bytes 0 and 1 give a kind, 2 to 6 give nothing silently, and 7 upwards give nothing with a
// warning.
std::optional<DataInstructions> find_p_minter_instruction(std::uint8_t discriminator) {
  return look_up(minter_kind_by_byte, discriminator, "minter");
}

// Uses the system clock, which can be adjusted while running, so a later call may return a smaller
// value.
std::int64_t current_time_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

Result<PackedEnvelopes> parse_transaction(const sdk::EncodedTransactionWithStatusMeta& transaction) {
  if (!transaction.meta) return fail("No meta in transaction");
  // A transaction that failed on chain is an empty success, not an error, so pack_envelopes logs
  // nothing for it.
  if (transaction.meta->err) return PackedEnvelopes{};
  const sdk::UiTransaction* tx = transaction.transaction.json();
  if (tx == nullptr) {
    logger().warn("Transaction is not json format");
    return PackedEnvelopes{};
  }

  const auto* legacy = tx->message.parsed_legacy();
  const auto* batched = tx->message.parsed_batched();
  if (legacy == nullptr && batched == nullptr) return PackedEnvelopes{};
  // A cheap filter over the account keys that spares unrelated transactions the span text and the
  // instruction scan.
  if (!mentions_a_program(legacy ? legacy->account_keys : batched->account_keys)) return PackedEnvelopes{};

  TransactionScan scan;
  scan.signature = tx->signatures.empty() ? std::string_view() : std::string_view(tx->signatures.front());
  scan.span = fmt::format("tx:{}", scan.signature);
  if (legacy) {
    if (auto r = scan_instructions(legacy->instructions, scan); !r)
      return std::unexpected(std::move(r.error()));
  } else {
    // One scan runs through all the steps, so payload numbering continues from one step to the
    // next instead of restarting.
    for (const auto& step : batched->steps)
      if (auto r = scan_instructions(step.instructions, scan); !r)
        return std::unexpected(std::move(r.error()));
  }
  // The explicit move is needed: returning a member of a local would otherwise copy both vectors.
  return std::move(scan.out);
}

PackedEnvelopes pack_envelopes(std::span<const sdk::EncodedTransactionWithStatusMeta> transactions) {
  // Sized up front so that each worker writes only its own elements, which needs no lock and keeps
  // results at their transaction's index.
  std::vector<Result<PackedEnvelopes>> results(transactions.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, transactions.size()),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i)
                        results[i] = parse_transaction(transactions[i]);
                    });

  PackedEnvelopes block_out;
  for (auto& result : results) {
    // Logged here and skipped, so the remaining transactions still contribute.
    if (!result) {
      logger().error("Failed to process transaction: {}", result.error().message());
      continue;
    }
    for (auto& payload : result->payloads) block_out.payloads.push_back(std::move(payload));
    block_out.deposit_addresses.insert(block_out.deposit_addresses.end(), result->deposit_addresses.begin(),
                                       result->deposit_addresses.end());
  }
  return block_out;
}

// A missing list is an error, but a present, empty one succeeds with empty envelopes.
Result<PackedEnvelopes> parse_block(const sdk::UiConfirmedBlock& block) {
  if (!block.transactions) return fail("No transactions in block");
  return pack_envelopes(*block.transactions);
}

Result<PackedEnvelopes> parse_block_and_pack_envelopes(sdk::UiConfirmedBlock block) {
  // The block is released here, on the calling thread, once its transactions are parsed.
  return parse_block(block);
}

}  // namespace korbal::indexer
