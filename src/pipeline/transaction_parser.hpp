#pragma once
// Block parsing: turns one block into the event payloads of the bridge and minter instructions
// it holds and the keys of the deposit-address accounts its transactions touch. Pure
// computation; its only side effects are log lines. The transactions of a block are parsed in
// parallel on the data-parallel worker pool and their results joined in block order.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korbal_base/error.hpp"
#include "korbal_events/envelope.hpp"
#include "korbal_sdk/block.hpp"
#include "korbal_sdk/pubkey.hpp"

namespace korbal::indexer {

// What a block, or one of its transactions, yields: the payloads in instruction order and the
// touched deposit-address account keys in instruction order (not de-duplicated).
struct PackedEnvelopes {
  std::vector<common::GenericOtelEventPayload> payloads;
  std::vector<sdk::Pubkey> deposit_addresses;
};

// Fails with "No transactions in block" when the block carries no transaction list. A failing
// transaction is logged and contributes nothing; it never fails the block. Blocks the calling
// thread until every transaction is parsed.
Result<PackedEnvelopes> parse_block_and_pack_envelopes(sdk::UiConfirmedBlock block);

// The same on a block left with the caller, who decides where it is released.
Result<PackedEnvelopes> parse_block(const sdk::UiConfirmedBlock& block);

// The same over a block's transactions in place, left with the caller.
PackedEnvelopes pack_envelopes(std::span<const sdk::EncodedTransactionWithStatusMeta> transactions);

// The per-transaction step. Fails with "No meta in transaction" or with "Failed to decode
// instruction data: ..." for a bridge or minter instruction whose data is not base58.
Result<PackedEnvelopes> parse_transaction(const sdk::EncodedTransactionWithStatusMeta& transaction);

// The kind of a bridge instruction by its first data byte; nothing for a byte without a
// reported kind (a WARN line for bytes above 10).
std::optional<common::DataInstructions> find_bridge_instruction(std::uint8_t discriminator);

// The kind of a minter instruction by its first data byte; nothing for a byte without a
// reported kind (a WARN line for bytes above 6).
std::optional<common::DataInstructions> find_p_minter_instruction(std::uint8_t discriminator);

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::int64_t current_time_ms();

}  // namespace korbal::indexer
