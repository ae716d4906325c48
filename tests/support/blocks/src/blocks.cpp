/*
 * Loads named block fixtures from disk and writes large synthetic getBlock blocks as JSON text. A
 * fixture name is checked against a fixed table before its file is read. A generated block comes
 * from one pass of `Generator::run`, which picks the kind of each transaction and lets a writer
 * for that kind append straight to one string. The writers share small helpers for accounts,
 * instructions and metadata, pools of keys filled beforehand, and one seeded random source. While
 * writing, `run` also records which transactions failed or touch a watched program, so a test can
 * compare a parser's findings with these records.
 */
#include "korbal_test_blocks/blocks.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "korbal_sdk/base58.hpp"

namespace korbal::testing {

namespace {

// The accepted names: `block_fixture` turns each into a file name, so an entry here needs a
// matching `<name>.json` in the fixture directory.
constexpr std::array<std::string_view, 8> fixture_names{
    "legacy_parsed",      "legacy_raw",      "batched_parsed",    "batched_raw",
    "empty_transactions", "no_transactions", "null_transactions", "bad_entry",
};

// Order matters: `with_deposit_account` treats the entry at index 2 as the program whose third
// account is replaced.
constexpr std::array<std::string_view, 3> default_watched{
    "KbridgeProgram11111111111111111111111111111",
    "KminterProgram11111111111111111111111111111",
    "KdepositAddresses11111111111111111111111111",
};

constexpr std::string_view system_id = "11111111111111111111111111111111";
constexpr std::string_view compute_budget_id = "m8sarmBwE57mix725hxGHtR2zvCxTz6GeH5p8J9oTTo";
constexpr std::string_view vote_id = "5mPRW6RKLhfsAwMykSU3BSQzQDDmtC38yM1bYQxbom1";
constexpr std::string_view token_id = "se4SAGqcFkjzTedvmCb6xTKmRsy3mzAPvcmvfSGZeHs";
constexpr std::string_view memo_id = "HKy8s9tek3VGaUPXZr6FxjmNyrZr5iPH4ZHLb1rSVNc";
constexpr std::string_view slot_hashes_id = "wE461heprnvUGi6jSXqwNi8cjSNFvmwkNsR7bBPAWV3";
constexpr std::string_view clock_id = "KLSwPL5uPuugdvBVTjpKm3jDKTCk48g3wktbGboE8tU";

// Writes one block per object. All randomness comes from `rng_`, so the same options and seed
// repeat the same text within one build. Adding, removing or reordering a draw changes everything
// generated after it. JSON is appended by hand without escaping, so texts supplied through the
// options must not need any.
class Generator {
 public:
  // Fills the pools before any transaction is written: 3000 + 40 + 30 + 8 = 3078 random texts,
  // whatever the block's size. These draws come first in the random sequence, so changing a pool's
  // size changes the whole block for a given seed.
  explicit Generator(const LargeBlockOptions& o) : o_(o), rng_(o.seed) {
    if (o_.watched_program_ids.empty()) {
      for (auto id : default_watched) watched_.emplace_back(id);
    } else {
      watched_ = o_.watched_program_ids;
    }
    // `next_first_byte` takes a remainder by this list's size, so the list must not be empty.
    if (o_.watched_first_bytes.empty()) o_.watched_first_bytes = {0};
    for (int i = 0; i < 3000; ++i) keys_.push_back(random_base58(32));
    for (int i = 0; i < 40; ++i) programs_.push_back(random_base58(32));
    for (int i = 0; i < 30; ++i) mints_.push_back(random_base58(32));
    for (int i = 0; i < 8; ++i) blockhashes_.push_back(random_base58(32));
  }

  GeneratedBlock run() {
    GeneratedBlock g;
    std::string& out = g.json;
    // An estimate that spares repeated regrowth of the string, not a limit: the default 4000
    // transactions reserve 4000 * 2600 + 4096 = 10,404,096 bytes.
    out.reserve(o_.transactions * 2600 + 4096);
    if (o_.rpc_envelope) out += R"({"jsonrpc":"2.0","result":)";
    // The default slot 320,000,000 gives height 298,000,000, parent slot 319,999,999 and block
    // time 1,718,000,000, as 320,000,000 % 100,000 is 0. The subtractions are unsigned, so the
    // slot has to be at least 22,000,000.
    fmt::format_to(std::back_inserter(out),
                   R"({{"blockHeight":{},"blockTime":{},"blockhash":"{}","parentSlot":{},)",
                   o_.slot - 22'000'000, 1'718'000'000 + o_.slot % 100'000, random_base58(32), o_.slot - 1);
    fmt::format_to(std::back_inserter(out), R"("previousBlockhash":"{}","rewards":[)", random_base58(32));
    // The array's brackets are written either way, so without rewards the block has an empty list
    // rather than no member.
    if (o_.rewards) {
      fmt::format_to(
          std::back_inserter(out),
          R"({{"pubkey":"{}","lamports":{},"postBalance":{},"rewardType":"Fee","commission":null}})", key(),
          5'000 * o_.transactions / 2, 900'000'000'000ULL + uniform(0, 1'000'000));
    }
    out += R"(],"transactions":[)";
    for (std::size_t i = 0; i < o_.transactions; ++i) {
      if (i) out.push_back(',');
      bool watched = chance(o_.watched_share);
      bool failed = chance(o_.failed_share);
      bool batched = chance(o_.batched_share);
      // The last draw happens only for transactions that are neither watched nor batched, so
      // `vote_share` is a share of those. With the defaults, votes make up about 0.98 * 0.95 * 0.6
      // = 56% of the block.
      bool vote = !watched && !batched && chance(o_.vote_share);
      if (vote) {
        // Votes are written as successful, so the flag is cleared before it is counted. The share
        // of failed transactions in the whole block is therefore below `failed_share` when votes
        // are present.
        failed = false;
        write_vote(out);
      } else if (batched) {
        write_batched(out, watched, failed);
        ++g.batched;
      } else {
        write_regular(out, watched, failed);
      }
      if (failed) ++g.failed;
      if (watched) {
        g.watched.push_back(i);
        // The writer has just run, so `last_signature_` belongs to transaction `i`. Both writers
        // that take `watched` emit exactly one instruction to a watched program, which is why the
        // instruction count grows by one; a second such instruction would need this line changed
        // too.
        if (!failed) {
          g.watched_successful.push_back(i);
          g.watched_successful_signatures.push_back(last_signature_);
          ++g.watched_instructions_successful;
        }
      }
    }
    out += "]}";
    if (o_.rpc_envelope) out += R"(,"id":1})";
    g.transactions = o_.transactions;
    return g;
  }

 private:
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
  }
  // Draws lie in [0, 1) and the comparison is strict, so a share of 0 never picks a transaction
  // and a share of 1 picks each one.
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  std::string random_base58(std::size_t bytes) {
    std::vector<std::uint8_t> b(bytes);
    for (auto& x : b) x = static_cast<std::uint8_t>(uniform(0, 255));
    // Base58 writes each leading zero byte as a "1". A nonzero first byte keeps the text in a
    // narrow length range: 43 or 44 characters for 32 bytes, 87 or 88 for 64.
    if (b[0] == 0) b[0] = 1;
    return sdk::base58::encode(b);
  }
  // Encodes `extra + 1` bytes, the first of them fixed and the rest random. Unlike in
  // `random_base58`, a first byte of 0 is kept, since tests choose it to select an instruction.
  std::string data_base58(std::uint8_t first, std::size_t extra) {
    std::vector<std::uint8_t> b(extra + 1);
    b[0] = first;
    for (std::size_t i = 1; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(uniform(0, 255));
    return sdk::base58::encode(b);
  }
  // Picks with replacement, so one message can hold the same key twice. The reference stays valid
  // because the pools do not change after construction.
  const std::string& key() { return keys_[uniform(0, keys_.size() - 1)]; }
  const std::string& blockhash() { return blockhashes_[uniform(0, blockhashes_.size() - 1)]; }
  const std::string& watched_id() { return watched_[uniform(0, watched_.size() - 1)]; }
  // Goes round the list across the whole block rather than drawing at random. With the eight
  // default bytes, the first eight watched instructions start with 0 to 7 and the ninth with 0
  // again.
  std::uint8_t next_first_byte() {
    auto b = o_.watched_first_bytes[first_byte_turn_ % o_.watched_first_bytes.size()];
    ++first_byte_turn_;
    return b;
  }

  // The accounts of an instruction to `program`: for the deposit-addresses program with deposit
  // account keys given, the next of those keys becomes the third account (appended when the list
  // is shorter). Draws nothing from the random source, so other texts stay as they were.
  std::vector<std::string> with_deposit_account(std::string_view program, std::vector<std::string> accounts) {
    // The size check comes before `watched_[2]`, so a list of one or two watched programs turns
    // the option off instead of reading past the end.
    if (o_.deposit_account_keys.empty() || watched_.size() < 3 || program != watched_[2]) return accounts;
    const std::string& key = o_.deposit_account_keys[deposit_turn_ % o_.deposit_account_keys.size()];
    ++deposit_turn_;
    while (accounts.size() < 2) accounts.push_back(key);
    // Regular transactions pass four to six accounts, so the one at index 2 is overwritten. Batch
    // steps pass two, so the key is appended.
    if (accounts.size() == 2)
      accounts.push_back(key);
    else
      accounts[2] = key;
    return accounts;
  }

  static void account(std::string& out, std::string_view pubkey, bool writable, bool signer,
                      bool lookup = false) {
    fmt::format_to(std::back_inserter(out), R"({{"pubkey":"{}","writable":{},"signer":{},"source":"{}"}})",
                   pubkey, writable, signer, lookup ? "lookupTable" : "transaction");
  }

  // `stack` is inserted without quotes, so it has to be a JSON literal: "null" for a top-level
  // instruction, "2" for an inner one.
  void partially_decoded(std::string& out, std::string_view program, const std::vector<std::string>& accounts,
                         std::string_view data, std::string_view stack = "null") {
    fmt::format_to(std::back_inserter(out), R"({{"programId":"{}","accounts":[)", program);
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      if (i) out.push_back(',');
      fmt::format_to(std::back_inserter(out), R"("{}")", accounts[i]);
    }
    fmt::format_to(std::back_inserter(out), R"(],"data":"{}","stackHeight":{}}})", data, stack);
  }

  // Always writes two instructions. In a regular transaction they take indexes 0 and 1, which puts
  // the program call at index 2, where `meta` places its error and inner instructions.
  void compute_budget(std::string& out) {
    partially_decoded(out, compute_budget_id, {}, data_base58(2, 4));
    out.push_back(',');
    partially_decoded(out, compute_budget_id, {}, data_base58(3, 8));
  }

  void system_transfer(std::string& out, std::string_view from, std::string_view to) {
    fmt::format_to(
        std::back_inserter(out),
        R"({{"parsed":{{"info":{{"destination":"{}","lamports":{},"source":"{}"}},"type":"transfer"}},)"
        R"("program":"system","programId":"{}","stackHeight":null}})",
        to, uniform(1, 10'000'000'000), from, system_id);
  }

  void token_transfer(std::string& out, std::string_view authority, std::string_view stack) {
    // The amount is fixed so that its three forms agree: 1234567 with 6 decimals is 1.234567.
    fmt::format_to(std::back_inserter(out),
                   R"({{"parsed":{{"info":{{"authority":"{}","destination":"{}","mint":"{}","source":"{}",)"
                   R"("tokenAmount":{{"amount":"{}","decimals":6,"uiAmount":{},"uiAmountString":"{}"}}}},)"
                   R"("type":"transferExact"}},"program":"token","programId":"{}","stackHeight":{}}})",
                   authority, key(), mints_[uniform(0, mints_.size() - 1)], key(), 1234567, 1.234567,
                   "1.234567", token_id, stack);
  }

  // All forms of the amount derive from one draw: 2,500,000 with 6 decimals gives 2.5 both as a
  // number and as text.
  void token_balance(std::string& out, int index, std::string_view owner) {
    std::uint64_t amount = uniform(0, 100'000'000'000);
    fmt::format_to(std::back_inserter(out),
                   R"({{"accountIndex":{},"mint":"{}","owner":"{}","programId":"{}",)"
                   R"("uiTokenAmount":{{"amount":"{}","decimals":6,"uiAmount":{},"uiAmountString":"{}"}}}})",
                   index, mints_[uniform(0, mints_.size() - 1)], owner, token_id, amount, amount / 1e6,
                   amount / 1e6);
  }

  // Computes balances from position and count without random draws, so the calls for before and
  // after agree except at index 0, which pays the fee. For `n` = 3 the first is 1,000,000 + 3 *
  // 104,729 = 1,314,187 before and 1,309,187 after. Each value is at least 1,000,000, so taking
  // off 5000 cannot wrap.
  void balances(std::string& out, std::string_view name, std::size_t n, std::uint64_t fee_from_first) {
    fmt::format_to(std::back_inserter(out), R"("{}":[)", name);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out.push_back(',');
      std::uint64_t v = 1'000'000 + (i * 7919 + n * 104729) % 5'000'000'000ULL;
      if (i == 0) v -= fee_from_first;
      fmt::format_to(std::back_inserter(out), "{}", v);
    }
    out += "],";
  }

  // Appends the "meta" member up to its closing brace; the caller adds what follows and closes the
  // transaction entry. `accounts` must equal the number of account keys the caller wrote, since
  // both balance lists get that many entries.
  void meta(std::string& out, bool failed, std::size_t accounts, std::string_view program_for_logs,
            std::size_t log_lines, bool inner, std::string_view signer, int token_balances) {
    out += R"("meta":{"computeUnitsConsumed":)";
    fmt::format_to(std::back_inserter(out), "{},", uniform(300, 400'000));
    if (failed) {
      // Drawn once because "err" and "status" must carry the same code.
      std::uint64_t code = uniform(6000, 6100);
      fmt::format_to(
          std::back_inserter(out),
          R"("err":{{"InstructionError":[2,{{"Custom":{}}}]}},"status":{{"Err":{{"InstructionError":[2,{{"Custom":{}}}]}}}},)",
          code, code);
    } else {
      out += R"("err":null,"status":{"Ok":null},)";
    }
    out += R"("fee":5000,)";
    balances(out, "preBalances", accounts, 0);
    balances(out, "postBalances", accounts, 5000);
    out += R"("innerInstructions":[)";
    // Only regular transactions ask for this. Index 2 is their program call, after the two compute
    // budget instructions. The inner calls go to the token program and to one from the random
    // pool, so they add nothing to the watched count.
    if (inner) {
      out += R"({"index":2,"instructions":[)";
      token_transfer(out, signer, "2");
      out.push_back(',');
      partially_decoded(out, programs_[uniform(0, programs_.size() - 1)], {key(), key(), key()},
                        data_base58(9, 24), "2");
      out += "]}";
    }
    out += R"(],"loadedAddresses":{"readonly":[],"writable":[]},"logMessages":[)";
    // Repeats a cycle of four kinds of line and stops wherever the count ends: six lines are
    // invoke, log, consumed, success, invoke, log.
    for (std::size_t i = 0; i < log_lines; ++i) {
      if (i) out.push_back(',');
      switch (i % 4) {
        case 0:
          fmt::format_to(std::back_inserter(out), R"("Program {} invoke [1]")", program_for_logs);
          break;
        case 1:
          out += R"("Program log: Instruction: Swap")";
          break;
        case 2:
          fmt::format_to(std::back_inserter(out), R"("Program {} consumed {} of 200000 compute units")",
                         program_for_logs, uniform(1000, 199'000));
          break;
        default:
          fmt::format_to(std::back_inserter(out), R"("Program {} success")", program_for_logs);
      }
    }
    out += R"(],"postTokenBalances":[)";
    for (int i = 0; i < token_balances; ++i) {
      if (i) out.push_back(',');
      // Indexes start at 1, leaving out the fee payer at 0. Callers pass at most 3 and write at
      // least four account keys in that case, so each index refers to a listed account.
      token_balance(out, i + 1, signer);
    }
    out += R"(],"preTokenBalances":[)";
    for (int i = 0; i < token_balances; ++i) {
      if (i) out.push_back(',');
      token_balance(out, i + 1, signer);
    }
    out += R"(],"rewards":[],"costUnits":)";
    // In the format string the first pair of braces is the number and the doubled one a literal
    // brace, which closes "meta".
    fmt::format_to(std::back_inserter(out), "{}}}", uniform(1000, 500'000));
  }

  // Keeps the signature for `run`, which reads it once the writer returns; each writer must
  // therefore call this exactly once.
  void signatures(std::string& out) {
    last_signature_ = random_base58(64);
    fmt::format_to(std::back_inserter(out), R"("signatures":["{}"])", last_signature_);
  }

  void write_vote(std::string& out) {
    const std::string& identity = key();
    const std::string& vote_account = key();
    out += R"({"transaction":{"message":{"accountKeys":[)";
    account(out, identity, true, true);
    out.push_back(',');
    account(out, vote_account, true, false);
    out.push_back(',');
    account(out, vote_id, false, false);
    fmt::format_to(
        std::back_inserter(out),
        R"(],"instructions":[{{"parsed":{{"info":{{"ballotSync":{{"blockRef":"{}","hash":"{}","ballots":[)",
        random_base58(32), blockhash());
    for (int i = 0; i < 8; ++i) {
      if (i) out.push_back(',');
      // Depth falls while the slot rises: at the default slot the entries run from depth 31 at
      // 319,999,960 to depth 24 at 319,999,967.
      fmt::format_to(std::back_inserter(out), R"({{"depth":{},"slot":{}}})", 31 - i, o_.slot - 40 + i);
    }
    fmt::format_to(std::back_inserter(out),
                   R"(],"root":{},"timestamp":{}}},"ballotBox":"{}","voter":"{}"}},"type":"ballotsync"}},)"
                   R"("program":"vote","programId":"{}","stackHeight":null}}],"recentBlockhash":"{}"}},)",
                   o_.slot - 72, 1'718'000'000, vote_account, identity, vote_id, blockhash());
    signatures(out);
    out += "},";
    // The 3 counts the account keys written above: identity, vote account and vote program.
    meta(out, false, 3, vote_id, 2, false, identity, 0);
    out += R"(,"version":"legacy"})";
  }

  // A regular transaction: compute budget, then a mix of system, token and other programs; a watched
  // transaction also calls a watched program through a partially decoded instruction.
  void write_regular(std::string& out, bool watched, bool failed) {
    std::size_t n_keys = uniform(4, 12);
    std::vector<std::string> accounts;
    accounts.reserve(n_keys + 4);
    for (std::size_t i = 0; i < n_keys; ++i) accounts.push_back(key());
    const std::string& program = programs_[uniform(0, programs_.size() - 1)];
    std::string watched_program = watched ? watched_id() : std::string();
    out += R"({"transaction":{"message":{"accountKeys":[)";
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      // The first half is writable, the first key signs and the last two come from a lookup table.
      // With five keys, 0 and 1 are writable and 3 and 4 are lookups. At least four keys are
      // drawn, so the writable and lookup groups never overlap. Adding 2 to `i` avoids an unsigned
      // subtraction.
      account(out, accounts[i], i < n_keys / 2, i == 0, i + 2 >= n_keys);
      out.push_back(',');
    }
    account(out, system_id, false, false);
    out.push_back(',');
    account(out, compute_budget_id, false, false);
    out.push_back(',');
    account(out, token_id, false, false);
    out.push_back(',');
    account(out, program, false, false);
    if (watched) {
      out.push_back(',');
      account(out, watched_program, false, false);
    }
    out += R"(],"instructions":[)";
    compute_budget(out);
    out.push_back(',');
    std::vector<std::string> ix_accounts(accounts.begin(),
                                         accounts.begin() + std::min<std::size_t>(accounts.size(), 6));
    // Has to stay the third instruction, right after the compute budget pair, because `meta`
    // refers to index 2.
    partially_decoded(out, program, ix_accounts, data_base58(static_cast<std::uint8_t>(uniform(0, 255)), 16));
    if (chance(0.5)) {
      out.push_back(',');
      system_transfer(out, accounts[0], accounts[1]);
    }
    if (chance(0.3)) {
      out.push_back(',');
      token_transfer(out, accounts[0], "null");
    }
    if (watched) {
      out.push_back(',');
      // Its index varies from 3 to 5, depending on which of the two optional transfers precede it.
      // `ix_accounts` is passed by value, so replacing an account here leaves the original list
      // alone.
      partially_decoded(out, watched_program, with_deposit_account(watched_program, ix_accounts),
                        data_base58(next_first_byte(), 40));
    }
    if (chance(0.1)) {
      out.push_back(',');
      // Here "parsed" is a plain string rather than an object with "info" and "type", so a reader
      // of these blocks meets both shapes.
      fmt::format_to(std::back_inserter(out),
                     R"({{"parsed":"memo {}","program":"memo","programId":"{}","stackHeight":null}})",
                     uniform(0, 1'000'000), memo_id);
    }
    fmt::format_to(std::back_inserter(out), R"(],"recentBlockhash":"{}"}},)", blockhash());
    signatures(out);
    out += "},";
    // The 4 stands for the system, compute budget, token and called programs listed after the
    // drawn keys. Five drawn keys in a watched transaction make 5 + 4 + 1 = 10 balances.
    meta(out, failed, accounts.size() + 4 + (watched ? 1 : 0), program, uniform(4, 14), chance(0.4),
         accounts[0], static_cast<int>(uniform(0, 3)));
    out += R"(,"version":0})";
  }

  // A parsed batched transaction with two or three steps; a watched one calls the watched program in
  // its last step.
  void write_batched(std::string& out, bool watched, bool failed) {
    const std::string& signer = key();
    // Four accounts suffice for the largest batch: step `s` uses `accounts[s + 1]`, and with three
    // steps the highest index is 3.
    std::vector<std::string> accounts{signer, key(), key(), key()};
    std::string watched_program = watched ? watched_id() : std::string();
    const std::string& program = programs_[uniform(0, programs_.size() - 1)];
    fmt::format_to(
        std::back_inserter(out),
        R"({{"transaction":{{"message":{{"recentBlockhash":"{}","computeUnitPrice":{},"batchSigners":["{}"],"accountKeys":[)",
        blockhash(), uniform(0, 100'000), signer);
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      account(out, accounts[i], true, i == 0);
      out.push_back(',');
    }
    account(out, program, false, false);
    if (watched) {
      out.push_back(',');
      account(out, watched_program, false, false);
    }
    out += R"(],"steps":[)";
    std::size_t steps = uniform(2, 3);
    for (std::size_t s = 0; s < steps; ++s) {
      if (s) out.push_back(',');
      fmt::format_to(std::back_inserter(out),
                     R"({{"source":"step-{}","computeUnitLimit":{},"recentBlockhash":"{}","accountKeys":[)",
                     s, uniform(10'000, 1'400'000), blockhash());
      account(out, signer, true, true);
      out.push_back(',');
      account(out, accounts[s + 1], true, false);
      fmt::format_to(std::back_inserter(out), R"(],"stepSigners":["{}"],"instructions":[)", signer);
      system_transfer(out, signer, accounts[s + 1]);
      out.push_back(',');
      // Only the last step calls the watched program, which keeps it to one watched instruction
      // per transaction, as `run` counts.
      if (watched && s + 1 == steps) {
        partially_decoded(out, watched_program,
                          with_deposit_account(watched_program, {signer, accounts[s + 1]}),
                          data_base58(next_first_byte(), 40));
      } else {
        partially_decoded(out, program, {signer, accounts[s + 1]}, data_base58(7, 16));
      }
      out += "]}";
    }
    // This goes through the formatter, so the doubled brace comes out as one: it closes the steps
    // array and the message.
    fmt::format_to(std::back_inserter(out), "]}},");
    signatures(out);
    out += "},";
    meta(out, failed, accounts.size() + 1 + (watched ? 1 : 0), program, 6, false, signer, 0);
    out += R"(,"version":0,"batchStepMetas":[)";
    // Writes one entry per step, using the same `steps` value as above so the two lists match.
    // Step entries always report success; a failed transaction shows its error in the outer "meta"
    // only.
    for (std::size_t s = 0; s < steps; ++s) {
      if (s) out.push_back(',');
      fmt::format_to(
          std::back_inserter(out),
          R"({{"err":null,"status":{{"Ok":null}},"fee":0,"preBalances":[{}],"postBalances":[{}],)"
          R"("innerInstructions":[],"logMessages":[],"preTokenBalances":[],"postTokenBalances":[],)"
          R"("rewards":[],"computeUnitsConsumed":{}}})",
          1'000'000 + s, 999'000 + s, uniform(300, 200'000));
    }
    out += "]}";
  }

  // A copy, because the constructor fills in an empty first-byte list and the caller's options are
  // const.
  LargeBlockOptions o_;
  std::mt19937_64 rng_;
  std::vector<std::string> watched_;
  std::vector<std::string> keys_;
  std::vector<std::string> programs_;
  std::vector<std::string> mints_;
  std::vector<std::string> blockhashes_;
  std::size_t first_byte_turn_ = 0;
  std::size_t deposit_turn_ = 0;
  std::string last_signature_;  // of the transaction being written
};

}  // namespace

std::span<const std::string_view> block_fixture_names() {
  // The span refers to a constant with static storage, so callers may keep it.
  return fixture_names;
}

std::string block_fixture(std::string_view name) {
  bool known = false;
  for (auto n : fixture_names) known = known || n == name;
  // Checked before the path is built, so an arbitrary name never reaches the file system.
  if (!known) throw std::runtime_error(fmt::format("unknown block fixture {}", name));
  std::string path = fmt::format("{}/{}.json", KORBAL_BLOCK_FIXTURE_DIR, name);
  // Binary mode keeps the file's bytes as they are, without newline translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::span<const std::string_view> default_watched_program_ids() {
  return default_watched;
}

GeneratedBlock make_large_block(const LargeBlockOptions& options) {
  // A new generator each time restarts the seed and both turn counters, so calls do not influence
  // one another.
  return Generator(options).run();
}

std::string make_large_block_json(const LargeBlockOptions& options) {
  // Generates the same block and drops the records of failed and watched transactions; use
  // `make_large_block` when a test needs them.
  return make_large_block(options).json;
}

}  // namespace korbal::testing
