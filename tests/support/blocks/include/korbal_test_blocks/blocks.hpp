#pragma once
// Block fixtures for tests and benchmarks: small hand-written getBlock results that show each form
// of the chain data model, and a generator of large realistic blocks.
//
//   std::string text = korbal::testing::block_fixture("legacy_parsed");
//   korbal::testing::LargeBlockOptions o;
//   o.transactions = 5000;
//   o.watched_share = 0.02;
//   o.watched_program_ids = {bridge_id_text, minter_id_text, deposit_id_text};
//   korbal::testing::GeneratedBlock block = korbal::testing::make_large_block(o);
//   // block.json is the getBlock result (or the whole JSON-RPC response with o.rpc_envelope).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korbal::testing {

// The names of the hand-written fixtures (files data/<name>.json), each a getBlock result:
//   legacy_parsed       parsed legacy messages: compiled, parsed and partially decoded instructions,
//                       a successful and a failed transaction, token balances, return data, inner
//                       instructions, log messages, block rewards
//   legacy_raw          raw legacy messages (header, string keys, compiled instructions), version
//                       "legacy", and the text and binary transaction forms
//   batched_parsed      a parsed batched message with two steps, batch step metas and a batch-step
//                       reference entry
//   batched_raw         a raw batched message with compiled steps, and an account-list transaction
//   empty_transactions  an empty transaction list (a block without transactions)
//   no_transactions     no transaction list at all (absent; the parser fails such a block)
//   null_transactions   the transaction list null
//   bad_entry           two entries, the second of which does not read: the whole block fails with
//                       "data did not match any variant of untagged enum EncodedTransaction"
std::span<const std::string_view> block_fixture_names();

// The JSON text of a fixture; throws std::runtime_error for an unknown name.
std::string block_fixture(std::string_view name);

// Built-in stand-ins for the three watched program ids, used when none are given.
std::span<const std::string_view> default_watched_program_ids();

struct LargeBlockOptions {
  std::size_t transactions = 4000;
  // Share (0 to 1) of transactions that touch one of the watched program ids: the id is among the
  // message's account keys and a partially decoded top-level instruction (or step instruction) is
  // addressed to it. The others touch none of them.
  double watched_share = 0.02;
  // Base58 texts of the watched program ids; empty means default_watched_program_ids().
  std::vector<std::string> watched_program_ids;
  // When not empty, every instruction addressed to the third watched program id (the
  // deposit-addresses program) names one of these keys, in turn, as its third account, so a block
  // touches these accounts. Empty leaves the generated text as it was without the option.
  std::vector<std::string> deposit_account_keys;
  // First data bytes that instructions to watched programs start with, chosen in turn.
  std::vector<std::uint8_t> watched_first_bytes = {0, 1, 2, 3, 4, 5, 6, 7};
  double failed_share = 0.03;   // transactions whose `err` is set
  double batched_share = 0.05;  // transactions with a parsed batched message
  double vote_share = 0.6;      // small vote transactions (a parsed vote instruction)
  bool rewards = true;          // block rewards
  bool rpc_envelope = false;    // wrap as {"jsonrpc":"2.0","result":<block>,"id":1}
  std::uint64_t slot = 320'000'000;
  std::uint64_t seed = 42;
};

struct GeneratedBlock {
  std::string json;
  std::size_t transactions = 0;
  std::size_t failed = 0;
  std::size_t batched = 0;
  // Indexes (in the block's order) of the transactions that touch a watched program, and of those
  // of them that succeeded.
  std::vector<std::size_t> watched;
  std::vector<std::size_t> watched_successful;
  // The signatures of those that succeeded, in the same order.
  std::vector<std::string> watched_successful_signatures;
  // Watched instructions in successful transactions (top-level, and step instructions of batches).
  std::size_t watched_instructions_successful = 0;
};

GeneratedBlock make_large_block(const LargeBlockOptions& options = {});
std::string make_large_block_json(const LargeBlockOptions& options = {});

}  // namespace korbal::testing
