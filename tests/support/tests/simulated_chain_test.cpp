// The simulated chain answered through the service's own RPC client, and the generator's
// deposit-account option it relies on.

#include "korbal_simulated_chain/simulated_chain.hpp"
#include "korbal_base/runtime.hpp"

#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <future>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korbal_events/program_ids.hpp"
#include "korbal_rpc_client/nonblocking/rpc_client.hpp"
#include "korbal_sdk/base58.hpp"
#include "korbal_sdk/block.hpp"
#include "korbal_sdk/block_read.hpp"
#include "korbal_sdk/json/value.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/http_post.hpp"
#include "korbal_test/raw_http_client.hpp"
#include "korbal_test/simulated_chain_process.hpp"
#include "korbal_test_blocks/blocks.hpp"

namespace korbal::testing {
namespace {

using namespace std::chrono_literals;
using korbal_rpc_client::nonblocking::RpcClient;
namespace api = korbal_rpc_client_api;

api::RpcBlockConfig block_config() {
  return {sdk::UiTransactionEncoding::JsonParsed, sdk::TransactionDetails::Full, std::nullopt,
          api::commitment_of(sdk::CommitmentLevel::Finalized), 0};
}

// Every partially decoded instruction of the successful transactions: top level and steps (views
// into the block, valid while it lives).
std::vector<sdk::UiPartiallyDecodedInstruction> partially_decoded(const sdk::UiConfirmedBlock& block) {
  std::vector<sdk::UiPartiallyDecodedInstruction> out;
  auto take = [&](const sdk::List<sdk::UiInstruction>& list) {
    for (const auto& ix : list)
      if (const auto* p = ix.partially_decoded()) out.push_back(*p);
  };
  for (const auto& e : *block.transactions) {
    if (e.meta && e.meta->err) continue;
    const auto* tx = e.transaction.json();
    if (tx == nullptr) continue;
    if (const auto* m = tx->message.parsed_legacy()) take(m->instructions);
    if (const auto* m = tx->message.parsed_batched())
      for (const auto& s : m->steps) take(s.instructions);
  }
  return out;
}

std::set<std::string> keys_of(const std::vector<DepositAccount>& accounts) {
  std::set<std::string> out;
  for (const auto& a : accounts) out.insert(a.pubkey);
  return out;
}

TEST(SimulatedChain, PregeneratedBlocksTouchTheWatchedProgramsAndTheDepositAccounts) {
  SimulatedChainOptions o;
  o.pregenerated = 6;
  o.distinct_blocks = 2;
  o.transactions = 400;
  o.watched_share = 0.2;
  o.deposit_accounts = 5;
  SimulatedChain chain(o);
  RpcClient client(chain.url());
  const auto& ids = common::program_id_texts();

  EXPECT_EQ(*run_async(client.get_slot()), o.first_slot + 5);
  auto listed = run_async(client.get_blocks_with_limit(o.first_slot + 2, 10));
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(*listed, (std::vector<std::uint64_t>{1002, 1003, 1004, 1005}));
  EXPECT_EQ(*run_async(client.get_blocks_with_limit(o.first_slot, 2)),
            (std::vector<std::uint64_t>{1000, 1001}));

  std::map<std::string, int> per_program;
  auto deposit_keys = keys_of(chain.deposit_accounts());
  for (std::uint64_t slot : {o.first_slot, o.first_slot + 3}) {
    auto block = run_async(client.get_block_with_config(slot, block_config()));
    ASSERT_TRUE(block) << block.error().text();
    ASSERT_TRUE(block->transactions);
    EXPECT_EQ(block->transactions->size(), o.transactions);
    EXPECT_EQ(block->parent_slot, slot - 1) << "the header is the slot's own";
    for (const auto& ix : partially_decoded(*block)) {
      ++per_program[ix.program_id.str()];
      if (ix.program_id == ids.deposit_addresses) {
        ASSERT_GE(ix.accounts.size(), 3u);
        EXPECT_TRUE(deposit_keys.contains(ix.accounts[2].str())) << ix.accounts[2];
      }
    }
  }
  EXPECT_GT(per_program[std::string(ids.bridge)], 5);
  EXPECT_GT(per_program[std::string(ids.minter)], 5);
  EXPECT_GT(per_program[std::string(ids.deposit_addresses)], 5);

  auto missing = run_async(client.get_block_with_config(o.first_slot + 6, block_config()));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("Block not available for slot 1006"), std::string::npos)
      << missing.error().text();
  EXPECT_EQ(chain.served().at("getBlock"), 3u);
}

TEST(SimulatedChain, ServesTheDepositAccountsByKeyAndByProgram) {
  SimulatedChainOptions o;
  o.pregenerated = 1;
  o.transactions = 10;
  o.deposit_accounts = 7;
  SimulatedChain chain(o);
  RpcClient client(chain.url());
  const auto& accounts = chain.deposit_accounts();
  auto program = sdk::Pubkey::from_str(common::program_id_texts().deposit_addresses);
  ASSERT_TRUE(program);

  for (const auto& a : accounts) {
    ASSERT_EQ(a.data.size(), deposit_account_size);
    EXPECT_EQ(a.data[0], 0);
    auto all_zero = [&](std::size_t at, std::size_t n) {
      return std::all_of(a.data.begin() + at, a.data.begin() + at + n, [](auto b) { return b == 0; });
    };
    EXPECT_EQ(all_zero(48, 20), !a.evm_set);
    EXPECT_EQ(all_zero(72, 32), !a.svm_set);
    EXPECT_EQ(all_zero(104, 32), !a.sui_set);
    EXPECT_EQ(a.owner, sdk::base58::encode(std::span(a.data).subspan(8, 32)));
  }
  EXPECT_FALSE(accounts[1].evm_set);
  EXPECT_FALSE(accounts[2].sui_set);
  EXPECT_FALSE(accounts[4].svm_set);
  EXPECT_EQ(make_deposit_accounts(7, o.seed)[3].data, accounts[3].data) << "same seed, same images";

  // The client asks for base64+zstd.
  auto key = sdk::Pubkey::from_str(accounts[3].pubkey);
  auto one = run_async(
      client.get_account_with_commitment(*key, api::commitment_of(sdk::CommitmentLevel::Confirmed)));
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_TRUE(one->value);
  EXPECT_EQ(one->value->data, accounts[3].data);
  EXPECT_EQ(one->value->owner, *program);
  EXPECT_EQ(one->context.slot, o.first_slot);

  auto unknown = run_async(
      client.get_account_with_commitment(*program, api::commitment_of(sdk::CommitmentLevel::Confirmed)));
  ASSERT_TRUE(unknown) << unknown.error().text();
  EXPECT_FALSE(unknown->value);

  // The full load's filter: the kind byte 0 at offset 0; a filter no account passes gives none.
  auto filtered = [&](std::vector<std::uint8_t> bytes, bool with_context) {
    api::RpcProgramAccountsConfig config;
    config.filters = std::vector<api::RpcFilterType>{{api::Memcmp{
        0, api::MemcmpEncodedBytes{api::MemcmpEncodedBytes::Base58{sdk::base58::encode(bytes)}}}}};
    config.account_config.encoding = sdk::UiAccountEncoding::Base64;
    config.with_context = with_context;
    return run_async(client.get_program_accounts_with_config(*program, config));
  };
  for (bool with_context : {false, true}) {
    auto all = filtered({0}, with_context);
    ASSERT_TRUE(all) << all.error().text();
    ASSERT_EQ(all->size(), accounts.size());
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      EXPECT_EQ((*all)[i].first.to_string(), accounts[i].pubkey);
      EXPECT_EQ((*all)[i].second.data, accounts[i].data);
    }
  }
  auto none = filtered({1}, false);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
}

// Asked for compressed replies, the chain sends the same blocks and accounts in a fraction of the
// bytes, its large parts compressed once for every reply that carries them.
TEST(SimulatedChain, CompressedRepliesCarryTheSameBlocksAndAccounts) {
  SimulatedChainOptions o;
  o.pregenerated = 2;
  o.distinct_blocks = 1;
  o.transactions = 300;
  o.deposit_accounts = 200;
  auto program = sdk::Pubkey::from_str(common::program_id_texts().deposit_addresses);
  ASSERT_TRUE(program);
  api::RpcProgramAccountsConfig config;
  config.account_config.encoding = sdk::UiAccountEncoding::Base64;
  std::vector<sdk::UiConfirmedBlock> blocks;
  std::vector<std::vector<std::pair<sdk::Pubkey, sdk::Account>>> listings;
  for (unsigned compression : {0u, 1u}) {
    o.compression = compression;
    SimulatedChain chain(o);
    RpcClient client(chain.url());
    for (std::uint64_t slot : {o.first_slot, o.first_slot + 1, o.first_slot}) {
      auto block = run_async(client.get_block_with_config(slot, block_config()));
      ASSERT_TRUE(block) << block.error().text();
      if (slot == o.first_slot + 1) blocks.push_back(std::move(*block));
    }
    for (int twice = 0; twice < 2; ++twice) {
      auto listed = run_async(client.get_program_accounts_with_config(*program, config));
      ASSERT_TRUE(listed) << listed.error().text();
      if (twice == 0) listings.push_back(std::move(*listed));
    }
    for (const char* method : {"getBlock", "getProgramAccounts"}) {
      const auto bytes = chain.served_bytes().at(method);
      if (compression == 0)
        EXPECT_EQ(bytes.wire, bytes.json) << method;
      else
        EXPECT_LT(bytes.wire * 3, bytes.json) << method;
    }
  }
  EXPECT_EQ(blocks[0], blocks[1]);
  EXPECT_EQ(listings[0], listings[1]);
}

// Chunked, the chain sends what a compressing proxy sends: no Content-Length, gzip or deflate made
// while it is written (or identity), and the same text as its replies with a length, for a block
// (a shared text) and a listing of accounts (pieces generated as they go).
TEST(SimulatedChain, ChunkedRepliesCarryTheSameTextsWithoutAContentLength) {
  SimulatedChainOptions o;
  o.pregenerated = 2;
  o.distinct_blocks = 1;
  o.transactions = 300;
  o.deposit_accounts = 300;
  SimulatedChain with_length(o);
  o.chunked = 1;
  SimulatedChain chunked(o);
  const std::string listing = R"({"jsonrpc":"2.0","id":2,"method":"getProgramAccounts","params":[")" +
                              std::string(common::program_id_texts().deposit_addresses) +
                              R"(",{"encoding":"base64"}]})";
  for (const std::string& request : {get_block_body(o.first_slot + 1), listing}) {
    const auto expected = http_post(with_length.url(), request);
    ASSERT_EQ(expected.error, "");
    ASSERT_TRUE(expected.header("content-length"));
    ASSERT_GT(expected.body.size(), 200'000u);
    for (std::string coding : {"", "gzip", "deflate"}) {
      HttpPostOptions accepting;
      accepting.accept_encoding = coding;
      const auto reply = http_post(chunked.url(), request, accepting);
      ASSERT_EQ(reply.error, "") << coding;
      EXPECT_EQ(reply.status, 200);
      EXPECT_FALSE(reply.header("content-length")) << coding;
      EXPECT_EQ(reply.header("transfer-encoding"), "chunked") << coding;
      EXPECT_EQ(reply.header("content-encoding"), coding.empty() ? std::nullopt : std::optional(coding));
      EXPECT_TRUE(reply.body == expected.body)
          << coding << ": " << reply.body.size() << " bytes beside " << expected.body.size();
    }
  }
  for (const char* method : {"getBlock", "getProgramAccounts"}) {
    const auto bytes = chunked.served_bytes().at(method);
    EXPECT_EQ(chunked.served().at(method), 3u);
    EXPECT_LT(bytes.wire, bytes.json) << method << ": two of three replies compressed";
    EXPECT_GT(bytes.wire * 3, bytes.json) << method << ": the identity one counted whole";
  }
}

// With a send timeout, a client whose socket takes nothing for it is dropped, however the reply
// is framed, and not before; one that reads a little at a time, for longer than the timeout in
// all, receives the whole reply.
TEST(SimulatedChain, DropsAClientThatTakesNothingForTheSendTimeout) {
  SimulatedChainOptions o;
  o.pregenerated = 1;
  o.transactions = 3000;  // about 9.5 MB, more than twice what the socket buffers take
  o.compression = 0;
  o.send_timeout = 1s;
  for (unsigned chunked : {0u, 1u}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a Content-Length");
    o.chunked = chunked;
    SimulatedChain chain(o);
    std::size_t whole = 0;
    {
      // 512 KiB every 100 ms: the reply takes more than a second in all.
      RawHttpClient slow(chain.port(), get_block_body(o.first_slot), 128 << 10);
      ASSERT_TRUE(slow.connected());
      const auto start = std::chrono::steady_clock::now();
      while (slow.read_some(0, 512 << 10) && std::chrono::steady_clock::now() - start < 60s)
        std::this_thread::sleep_for(100ms);
      whole = slow.received();
      EXPECT_GT(std::chrono::steady_clock::now() - start, o.send_timeout) << "read in more than the timeout";
      EXPECT_GT(whole, 9'000'000u);
      EXPECT_EQ(chain.dropped_clients(), 0u);
    }
    RawHttpClient stalled(chain.port(), get_block_body(o.first_slot), 64 << 10);
    ASSERT_TRUE(stalled.connected());
    const auto sent = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(chain.dropped_clients(), 0u) << "not before the timeout";
    while (chain.dropped_clients() == 0 && std::chrono::steady_clock::now() - sent < 60s)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(chain.dropped_clients(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, o.send_timeout);
    EXPECT_TRUE(stalled.read_until_closed(10s));
    EXPECT_LT(stalled.received() + 1'000'000, whole) << "cut off";
  }
}

// The transaction list's length of every pregenerated slot's block, in order (none past a block
// that does not read or has no list).
std::vector<std::size_t> pregenerated_block_sizes(const SimulatedChainOptions& o) {
  SimulatedChain chain(o);
  RpcClient client(chain.url());
  std::vector<std::size_t> sizes;
  for (std::uint64_t slot = o.first_slot; slot < o.first_slot + o.pregenerated; ++slot) {
    auto block = run_async(client.get_block_with_config(slot, block_config()));
    EXPECT_TRUE(block) << block.error().text();
    if (!block || !block->transactions || block->parent_slot != slot - 1) break;
    sizes.push_back(block->transactions->size());
  }
  return sizes;
}

// After the warm-up share of the slots the blocks grow, step by step, to the size asked for at
// the last slot.
TEST(SimulatedChain, PregeneratedBlocksGrowAfterTheWarmUp) {
  SimulatedChainOptions o;
  o.pregenerated = 40;
  o.transactions = 20;
  o.grow_to_transactions = 200;
  o.warm_up_share = 0.5;
  o.grow_steps = 4;
  const auto sizes = pregenerated_block_sizes(o);
  ASSERT_EQ(sizes.size(), o.pregenerated);
  EXPECT_EQ(sizes[19], 20u) << "the warm-up";
  EXPECT_EQ(sizes[20], 65u) << "the first step";
  EXPECT_EQ(sizes.back(), 200u);
  EXPECT_TRUE(std::ranges::is_sorted(sizes));
  EXPECT_EQ(std::set<std::size_t>(sizes.begin(), sizes.end()).size(), 5u);
}

// The first blocks' transaction lists can be empty (present, without an entry), the rest as asked.
TEST(SimulatedChain, TheFirstBlocksCanBeEmpty) {
  SimulatedChainOptions o;
  o.pregenerated = 5;
  o.distinct_blocks = 2;
  o.transactions = 30;
  o.empty_first_blocks = 2;
  EXPECT_EQ(pregenerated_block_sizes(o), (std::vector<std::size_t>{0, 0, 30, 30, 30}));
}

// The chain holds a block's reply before its first byte for a delay drawn from the range, each
// reply its own; other methods answer at once.
TEST(SimulatedChain, BlockRepliesBeginAfterADelayDrawnFromTheRange) {
  SimulatedChainOptions o;
  o.pregenerated = 2;
  o.transactions = 10;
  o.block_first_byte_min = 200ms;
  o.block_first_byte_max = 400ms;
  SimulatedChain chain(o);
  auto timed = [&](const std::string& request) {
    const auto start = std::chrono::steady_clock::now();
    const auto reply = http_post(chain.url(), request);
    EXPECT_EQ(reply.error, "");
    EXPECT_EQ(reply.status, 200);
    return std::chrono::steady_clock::now() - start;
  };
  std::vector<std::chrono::steady_clock::duration> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(timed(get_block_body(o.first_slot + i % 2)));
  for (auto w : waits) EXPECT_GE(w, o.block_first_byte_min);
  const auto [shortest, longest] = std::ranges::minmax(waits);
  EXPECT_GT(longest - shortest, 30ms) << "drawn, not the same delay each time";
  EXPECT_LT(timed(R"({"jsonrpc":"2.0","id":1,"method":"getSlot"})"), o.block_first_byte_min);
}

// Given a size, the first-byte delay holds only the block replies of at least that many bytes:
// an empty block and an error answer at once.
TEST(SimulatedChain, TheFirstByteDelayCanHoldTheLargeBlocksAlone) {
  SimulatedChainOptions o;
  o.pregenerated = 2;
  o.transactions = 50;
  o.empty_first_blocks = 1;
  o.block_first_byte_min = o.block_first_byte_max = 400ms;
  o.block_first_byte_from_bytes = 10'000;
  SimulatedChain chain(o);
  for (auto [slot, held] :
       {std::pair{o.first_slot + 1, true}, {o.first_slot, false}, {o.first_slot + 9, false}}) {
    const auto start = std::chrono::steady_clock::now();
    const auto reply = http_post(chain.url(), get_block_body(slot));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(reply.error, "") << slot;
    if (held)
      EXPECT_GE(took, o.block_first_byte_min) << slot << ": " << reply.body.size() << " bytes";
    else
      EXPECT_LT(took, o.block_first_byte_min) << slot << ": " << reply.body.size() << " bytes";
  }
}

// getBlock calls made at once, each given up after `timeout`, in threads of their own.
std::vector<std::future<HttpReply>> block_calls_at_once(const std::string& url,
                                                        std::vector<std::uint64_t> slots,
                                                        std::chrono::milliseconds timeout) {
  std::vector<std::future<HttpReply>> calls;
  for (auto slot : slots)
    calls.push_back(std::async(std::launch::async, [=] {
      HttpPostOptions o;
      o.timeout = timeout;
      return http_post(url, get_block_body(slot), o);
    }));
  return calls;
}

// Waits until `chain` has `n` getBlock replies begun and not finished.
bool replies_begun_reach(const SimulatedChain& chain, std::uint64_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (chain.block_replies().now != n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  return chain.block_replies().now == n;
}

// Stalling, the chain begins every getBlock reply (its headers announcing the length asked for,
// 5 KB of its text) and then sends nothing more until the client goes away, holding none of its
// threads meanwhile: its one thread still answers other calls.
TEST(SimulatedChain, StallingBlockRepliesBeginAndThenHoldUntilTheClientGoes) {
  SimulatedChainOptions o;
  o.pregenerated = 2;
  o.transactions = 200;
  o.stall_blocks = 1;
  o.stall_announced_bytes = 1 << 20;
  o.threads = 1;
  SimulatedChain chain(o);
  RpcClient client(chain.url());
  auto calls = block_calls_at_once(chain.url(), {o.first_slot, o.first_slot + 1, o.first_slot}, 3s);
  ASSERT_TRUE(replies_begun_reach(chain, 3));
  EXPECT_EQ(*run_async(client.get_slot()), o.first_slot + 1);
  for (auto& call : calls) {
    const auto reply = call.get();
    EXPECT_NE(reply.error.find("Timeout"), std::string::npos) << "held open: " << reply.error;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-length"), "1048576");
    EXPECT_FALSE(reply.header("content-encoding"));
    EXPECT_EQ(reply.body.size(), 5u << 10);
    EXPECT_TRUE(reply.body.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"blockHeight":)")) << reply.body;
  }
  EXPECT_TRUE(replies_begun_reach(chain, 0)) << "the held replies end with their clients";
  EXPECT_EQ(chain.block_replies().most_before_first_block, 3u);
  EXPECT_EQ(chain.served().at("getBlock"), 3u);
}

// Trickling, the chain begins every getBlock reply as a stalled one and then sends one more byte
// of the block's text every interval, never more, until the client goes away.
TEST(SimulatedChain, TricklingBlockRepliesSendAByteEveryIntervalUntilTheClientGoes) {
  SimulatedChainOptions o;
  o.pregenerated = 1;
  o.transactions = 200;
  const auto whole = [&] {
    SimulatedChain healthy(o);
    return http_post(healthy.url(), get_block_body(o.first_slot));
  }();
  ASSERT_EQ(whole.error, "");
  o.trickle_every = 20ms;
  o.stall_announced_bytes = 1 << 20;
  SimulatedChain chain(o);
  HttpPostOptions held;
  held.timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  const auto reply = http_post(chain.url(), get_block_body(o.first_slot), held);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(reply.error.find("Timeout"), std::string::npos) << "never ends: " << reply.error;
  EXPECT_EQ(reply.header("content-length"), "1048576");
  ASSERT_GT(reply.body.size(), (5u << 10) + 5) << "bytes after the first 5 KB";
  EXPECT_LE(reply.body.size() - (5u << 10), static_cast<std::size_t>(took / o.trickle_every) + 1)
      << "one byte an interval";
  EXPECT_TRUE(whole.body.starts_with(reply.body)) << "the block's own text";
  EXPECT_TRUE(replies_begun_reach(chain, 0)) << "the trickle ends with its client";
}

// The stall and the trickle apply to the getBlock requests received within `stall_for` of the
// first one; a later request is answered whole, as a recovered endpoint answers.
TEST(SimulatedChain, StalledAndTrickledRepliesEndAfterTheStallTime) {
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickle" : "stall");
    SimulatedChainOptions o;
    o.pregenerated = 2;
    o.transactions = 50;
    o.stall_blocks = trickle ? 0 : 1;
    if (trickle) o.trickle_every = 50ms;
    o.stall_for = 400ms;
    SimulatedChain chain(o);
    HttpPostOptions held;
    held.timeout = 600ms;  // past the stall time: the next request comes after it
    const auto first = http_post(chain.url(), get_block_body(o.first_slot), held);
    EXPECT_NE(first.error.find("Timeout"), std::string::npos)
        << "held within the stall time: " << first.error;
    const auto later = http_post(chain.url(), get_block_body(o.first_slot + 1));
    ASSERT_EQ(later.error, "");
    EXPECT_EQ(later.status, 200);
    EXPECT_EQ(later.header("content-length"), std::to_string(later.body.size()));
    EXPECT_TRUE(later.body.ends_with("}}")) << later.body.substr(later.body.size() - 100);
    EXPECT_EQ(chain.served().at("getBlock"), 2u);
  }
}

// The most getBlock replies begun and not finished at once: replies held by clients that read
// nothing count from their first byte until they go, and the figure before the first block stops
// once a block has been sent whole.
TEST(SimulatedChain, CountsTheBlockRepliesBegunAndNotFinishedAtOnce) {
  SimulatedChainOptions o;
  o.pregenerated = 1;
  o.transactions = 3000;  // about 9.5 MB, more than the socket buffers take
  o.compression = 0;
  SimulatedChain chain(o);
  auto held = [&](std::size_t n) {
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (std::size_t i = 0; i < n; ++i)
      clients.push_back(
          std::make_unique<RawHttpClient>(chain.port(), get_block_body(o.first_slot), 64 << 10));
    return clients;
  };
  auto first = held(2);
  ASSERT_TRUE(replies_begun_reach(chain, 2));
  ASSERT_TRUE(http_post(chain.url(), get_block_body(o.first_slot)).error.empty());
  EXPECT_EQ(chain.block_replies().most_before_first_block, 3u);
  EXPECT_EQ(chain.block_replies().requests_before_first_block, 3u);
  auto more = held(2);
  ASSERT_TRUE(replies_begun_reach(chain, 4));
  first.clear();
  more.clear();
  ASSERT_TRUE(replies_begun_reach(chain, 0)) << "a client gone ends its reply";
  const auto replies = chain.block_replies();
  EXPECT_EQ(replies.most, 4u);
  EXPECT_EQ(replies.most_before_first_block, 3u);
  EXPECT_EQ(replies.requests_before_first_block, 3u) << "counted until the first block";
}

TEST(SimulatedChain, TimedSlotsAdvanceAndSkippedSlotsHaveNoBlock) {
  SimulatedChainOptions o;
  o.block_interval = 20ms;
  o.transactions = 20;
  o.skipped_share = 0.3;
  SimulatedChain chain(o);
  RpcClient client(chain.url());
  // The deadline only keeps a stuck chain from hanging: an instrumented build makes blocks slowly.
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (chain.current_slot() < o.first_slot + 60 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(chain.current_slot(), o.first_slot + 60);

  auto listed = run_async(client.get_blocks_with_limit(o.first_slot, 30));
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 30u);
  EXPECT_EQ(listed->front(), o.first_slot);
  std::uint64_t skipped = 0;
  for (std::uint64_t s = o.first_slot; s <= listed->back(); ++s) {
    bool listed_here = std::find(listed->begin(), listed->end(), s) != listed->end();
    EXPECT_EQ(listed_here, chain.has_block(s)) << s;
    if (!listed_here) {
      ++skipped;
      auto block = run_async(client.get_block_with_config(s, block_config()));
      ASSERT_FALSE(block);
      EXPECT_NE(block.error().text().find("was skipped"), std::string::npos) << block.error().text();
    }
  }
  EXPECT_GT(skipped, 0u);
  auto block = run_async(client.get_block_with_config(listed->back(), block_config()));
  ASSERT_TRUE(block) << block.error().text();
  EXPECT_EQ(block->transactions->size(), o.transactions);
}

// Waits until the timed `chain` has produced `slot`.
bool produced(const SimulatedChain& chain, std::uint64_t slot) {
  // The deadline only keeps a stuck chain from hanging: an instrumented build makes blocks slowly.
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (chain.current_slot() < slot && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  return chain.current_slot() >= slot;
}

// A timed chain keeps only its most recent blocks, however many it has made, and answers an older
// one with the text it had when it was new, generated again from the seed; so does another chain of
// the same seed.
TEST(SimulatedChain, TimedBlocksAskedForLongAfterAreTheSameTextButOnlyTheRecentAreKept) {
  SimulatedChainOptions o;
  o.block_interval = 5ms;
  o.transactions = 30;
  o.kept_blocks = 16;
  o.skipped_share = 0.2;
  SimulatedChain chain(o);
  ASSERT_TRUE(produced(chain, o.first_slot + 5));
  std::uint64_t slot = chain.current_slot();
  while (!chain.has_block(slot)) --slot;
  const auto first = http_post(chain.url(), get_block_body(slot));  // among the recent ones
  ASSERT_EQ(first.error, "");
  ASSERT_NE(first.body.find(R"("transactions":[)"), std::string::npos) << first.body.substr(0, 300);

  ASSERT_TRUE(produced(chain, slot + 10 * o.kept_blocks));
  EXPECT_LE(chain.blocks_kept(), o.kept_blocks);
  const auto again = http_post(chain.url(), get_block_body(slot));
  ASSERT_EQ(again.error, "");
  EXPECT_TRUE(again.body == first.body) << "asked for " << chain.current_slot() - slot << " slots later";
  EXPECT_LE(chain.blocks_kept(), o.kept_blocks) << "an old block generated again is not kept";

  SimulatedChain same_seed(o);
  ASSERT_TRUE(produced(same_seed, slot));
  EXPECT_TRUE(http_post(same_seed.url(), get_block_body(slot)).body == first.body);
}

// With the bridge alone watched, every watched instruction is a bridge one of a kind it publishes,
// and the timeline names each produced slot with the signatures of its successful watched
// transactions, and each getBlock request with what it was answered.
TEST(SimulatedChain, TimelineNamesTheProducedBlocksWatchedSignaturesAndTheBlockRequests) {
  SimulatedChainOptions o;
  o.block_interval = 20ms;
  o.transactions = 30;
  o.watched_share = 0.5;
  o.bridge_only = 1;
  std::mutex mutex;
  std::vector<std::string> lines;
  o.timeline = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  };
  SimulatedChain chain(o);
  ASSERT_TRUE(produced(chain, o.first_slot + 3));
  RpcClient client(chain.url());
  const std::uint64_t slot = o.first_slot + 2;
  auto block = run_async(client.get_block_with_config(slot, block_config()));
  ASSERT_TRUE(block) << block.error().text();
  EXPECT_FALSE(run_async(client.get_block_with_config(o.first_slot + 1'000, block_config())));

  const auto& ids = common::program_id_texts();
  for (const auto& ix : partially_decoded(*block)) {
    EXPECT_NE(ix.program_id, ids.minter);
    EXPECT_NE(ix.program_id, ids.deposit_addresses);
    if (ix.program_id != ids.bridge) continue;
    auto data = sdk::base58::decode(ix.data.view());
    ASSERT_TRUE(data && !data->empty());
    EXPECT_LE(data->front(), 6) << "a kind the bridge publishes";
  }
  // The successful transactions that call the bridge (at the top level or in a step).
  const auto& bridge = ids.bridge;
  auto calls_bridge = [&](const sdk::List<sdk::UiInstruction>& list) {
    return std::ranges::any_of(list, [&](const auto& ix) {
      return ix.partially_decoded() != nullptr && ix.partially_decoded()->program_id == bridge;
    });
  };
  std::set<std::string> watched;
  for (const auto& e : *block->transactions) {
    const auto* tx = e.transaction.json();
    if ((e.meta && e.meta->err) || tx == nullptr) continue;
    bool touches = false;
    if (const auto* m = tx->message.parsed_legacy()) touches = calls_bridge(m->instructions);
    if (const auto* m = tx->message.parsed_batched())
      for (const auto& step : m->steps) touches = touches || calls_bridge(step.instructions);
    if (touches) watched.insert(std::string(tx->signatures.at(0).view()));
  }
  ASSERT_FALSE(watched.empty());

  std::lock_guard lock(mutex);
  std::set<std::string> named;
  std::size_t requests = 0;
  for (const auto& line : lines) {
    const std::string produced_prefix = fmt::format("produced {} ", slot);
    if (line.starts_with(produced_prefix)) {
      std::istringstream in(line.substr(produced_prefix.size()));
      long long at = 0;
      std::string signatures;
      in >> at >> signatures;
      EXPECT_GT(at, 1'700'000'000'000LL) << "milliseconds since the epoch: " << line;
      for (std::size_t from = 0; from < signatures.size();) {
        const auto comma = std::min(signatures.find(',', from), signatures.size());
        named.insert(signatures.substr(from, comma - from));
        from = comma + 1;
      }
    }
    if (line.starts_with(fmt::format("getBlock {} ", slot))) {
      EXPECT_TRUE(line.ends_with(" block")) << line;
      ++requests;
    }
    if (line.starts_with(fmt::format("getBlock {} ", o.first_slot + 1'000))) {
      EXPECT_TRUE(line.ends_with(" error")) << line;
    }
  }
  EXPECT_EQ(named, watched);
  EXPECT_EQ(requests, 1u);
}

TEST(SimulatedChain, ManyLargeBlocksAtOnce) {
  SimulatedChainOptions o;
  o.pregenerated = 64;
  o.distinct_blocks = 2;
  o.transactions = 2000;
  SimulatedChain chain(o);
  RpcClient client(chain.url());
  // Each call in flight at once, as the poller has them.
  auto fetch = [&](std::uint64_t slot) -> asio::awaitable<std::size_t> {
    auto block = co_await client.get_block_with_config(slot, block_config());
    co_return block && block->transactions && block->transactions->size() == o.transactions ? 1 : 0;
  };
  std::vector<std::future<std::size_t>> calls;
  for (std::uint64_t s = o.first_slot; s < o.first_slot + o.pregenerated; ++s)
    calls.push_back(asio::co_spawn(test_runtime().executor(), fetch(s), asio::use_future));
  std::size_t good = 0;
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(120s), std::future_status::ready);
    good += call.get();
  }
  EXPECT_EQ(good, o.pregenerated);
}

TEST(LargeBlock, DepositAccountKeysNameTheThirdAccountAndChangeNothingElse) {
  LargeBlockOptions plain;
  plain.transactions = 600;
  plain.watched_share = 0.3;
  LargeBlockOptions with_keys = plain;
  with_keys.deposit_account_keys = {"aG1XKvE7kP5PJAaPKnUrKTS2Nm8jPWUj9gRGMqSaivG",
                                    "5YAHjBRMKFMwB2csCMzHv5XNaSxsXVCuSEoauwsFPWY"};
  auto a = make_large_block(plain);
  auto b = make_large_block(with_keys);
  EXPECT_EQ(a.watched, b.watched);
  EXPECT_EQ(a.watched_successful, b.watched_successful);
  EXPECT_EQ(a.failed, b.failed);
  EXPECT_EQ(a.batched, b.batched);

  auto read = [](const std::string& text) {
    auto doc = sdk::json::parse(text);
    EXPECT_TRUE(doc);
    auto block = sdk::read_block_tree(doc->root());
    EXPECT_TRUE(block);
    return std::move(*block);
  };
  std::string deposit(default_watched_program_ids()[2]);
  std::set<std::string> named,
      keys(with_keys.deposit_account_keys.begin(), with_keys.deposit_account_keys.end());
  // The instructions are views into their blocks, which stay alive while they are compared.
  const auto block_a = read(a.json);
  const auto block_b = read(b.json);
  auto ia = partially_decoded(block_a);
  auto ib = partially_decoded(block_b);
  ASSERT_EQ(ia.size(), ib.size());
  for (std::size_t i = 0; i < ia.size(); ++i) {
    if (ib[i].program_id != deposit) {
      EXPECT_EQ(ia[i].accounts, ib[i].accounts);
      continue;
    }
    ASSERT_GE(ib[i].accounts.size(), 3u);
    named.insert(ib[i].accounts[2].str());
    EXPECT_EQ(ia[i].data, ib[i].data);
  }
  EXPECT_EQ(named, keys) << "each key in turn";
}

}  // namespace
}  // namespace korbal::testing

namespace korbal::testing {
namespace {

TEST(SimulatedChainProcess, StartsPrintsItsUrlAndReportsWhatItServedWhenStopped) {
  auto chain = start_simulated_chain({"--pregenerated", "3", "--transactions", "10", "--deposit-accounts",
                                      "2", "--send-timeout-ms", "5000"});
  ASSERT_TRUE(chain) << chain.error().debug();
  EXPECT_TRUE(chain->url.starts_with("http://127.0.0.1:")) << chain->url;
  RpcClient client(chain->url);
  EXPECT_EQ(run_async(client.get_slot()), 1002u);
  chain->process.stop();
  EXPECT_EQ(chain->process.wait_exit(30s), ExitStatus::exit_code(0));
  EXPECT_TRUE(chain->process.wait_for_line("served getSlot=1; latest slot 1002", 1s))
      << chain->process.output();
  EXPECT_TRUE(chain->process.wait_for_line("dropped clients=0 (send timeout 5000 ms)", 1s))
      << chain->process.output();

  auto bad = start_simulated_chain({"--watched-share", "2"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid value for --watched-share: '2'"), std::string::npos)
      << bad.error().message();
}

// The fault options as flags: a range of first-byte delays, a switch without a value, and the
// replies begun at once in the exit print.
TEST(SimulatedChainProcess, TakesTheFaultOptionsAndPrintsTheRepliesBegunAtOnce) {
  auto chain = start_simulated_chain({"--pregenerated", "3", "--transactions", "10", "--empty-first-blocks",
                                      "1", "--block-first-byte-ms", "50-80", "--stall-blocks",
                                      "--stall-announced-bytes", "9000"});
  ASSERT_TRUE(chain) << chain.error().debug();
  EXPECT_TRUE(chain->process.wait_for_line("(the first 1 without any)", 1s)) << chain->process.output();
  for (auto& call : block_calls_at_once(chain->url, {1000, 1001}, 1s)) {
    const auto reply = call.get();
    EXPECT_NE(reply.error, "");
    EXPECT_EQ(reply.header("content-length"), "9000");
  }
  chain->process.stop();
  EXPECT_EQ(chain->process.wait_exit(30s), ExitStatus::exit_code(0));
  EXPECT_TRUE(chain->process.wait_for_line(
      "getBlock replies begun and unfinished at once: most 2, before the first block 2 (of 2 requests "
      "received before it)",
      1s))
      << chain->process.output();

  for (const char* range : {"80-50", "x", "5-"}) {
    auto bad = start_simulated_chain({"--block-first-byte-ms", range});
    ASSERT_FALSE(bad) << range;
    EXPECT_NE(bad.error().message().find("invalid value for --block-first-byte-ms"), std::string::npos)
        << bad.error().message();
  }
}

// The trickle, the stall time, the bridge alone watched, the recent blocks kept and the timeline
// as flags; the timeline's lines as they happen, and the requests unanswered at once in the exit
// print.
TEST(SimulatedChainProcess, TakesTheTrickleAndTimelineOptionsAndPrintsTheRequestsUnanswered) {
  auto chain = start_simulated_chain({"--block-interval-ms", "50", "--transactions", "4", "--watched-share",
                                      "1", "--bridge-only", "--kept-blocks", "8", "--timeline",
                                      "--trickle-blocks-ms", "20", "--stall-for-ms", "60000"});
  ASSERT_TRUE(chain) << chain.error().debug();
  EXPECT_TRUE(chain->process.wait_for_line("produced 1001 ", 30s)) << chain->process.output();
  for (auto& call : block_calls_at_once(chain->url, {1000, 1000}, 1s)) {
    const auto reply = call.get();
    EXPECT_NE(reply.error, "");
    EXPECT_GT(reply.body.size(), 5u << 10) << "trickled past the first 5 KB";
  }
  const auto line = chain->process.wait_for_line("getBlock 1000 ", 1s);
  ASSERT_TRUE(line) << chain->process.output();
  EXPECT_TRUE(line->ends_with(" held")) << *line;
  chain->process.stop();
  EXPECT_EQ(chain->process.wait_exit(30s), ExitStatus::exit_code(0));
  EXPECT_TRUE(chain->process.wait_for_line("getBlock requests received and unanswered at once: most 2", 1s))
      << chain->process.output();

  for (const char* flag : {"--trickle-blocks-ms", "--stall-for-ms"}) {
    auto bad = start_simulated_chain({flag, "0"});
    ASSERT_FALSE(bad) << flag;
    EXPECT_NE(bad.error().message().find(fmt::format("invalid value for {}", flag)), std::string::npos)
        << bad.error().message();
  }
}

}  // namespace
}  // namespace korbal::testing
