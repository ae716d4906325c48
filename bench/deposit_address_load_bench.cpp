// A full deposit-address load of 10,000 accounts from the fake chain into a local Redis: accounts
// per second, and the process's peak memory against the size of the getProgramAccounts reply.
//
//   KORBAL_TEST_REDIS_URL=redis://127.0.0.1:6379/ build/bench/korbal_deposit_address_load_bench [accounts]
//
// Writes into database 11 of that server, which it empties first.

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "korbal_common/program_ids.hpp"
#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_indexer/deposit_address_cache.hpp"
#include "korbal_rpc_client/nonblocking/rpc_client.hpp"
#include "korbal_sdk/base64.hpp"
#include "korbal_test/async.hpp"

namespace {

namespace json = boost::json;

// Peak resident memory of the process so far, in KiB (VmHWM).
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Forgets the peak so far, so the next reading covers what follows alone.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::string program_accounts(std::size_t count) {
  json::array out;
  out.reserve(count);
  std::vector<std::uint8_t> data(korbal::p_shared_lib::DepositAddresses::size, 0);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t b = 0; b < 8; ++b) {
      auto v = static_cast<std::uint8_t>(i >> (8 * (b % 4)));
      data[8 + b] = v;           // owner
      data[72 + b] = v ^ 0xa5;   // SVM
      data[48 + b] = v ^ 0x5a;   // EVM
      data[104 + b] = v ^ 0x3c;  // Sui
    }
    data[39] = data[103] = data[67] = data[135] = 1;
    korbal::sdk::Pubkey key;
    key.bytes.fill(1);
    key.bytes[0] = static_cast<std::uint8_t>(i);
    key.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    out.push_back(json::object{
        {"pubkey", key.to_string()},
        {"account",
         json::object{{"lamports", 1},
                      {"data", json::array{json::string(korbal::sdk::base64::encode(data)), "base64"}},
                      {"owner", korbal::common::program_id_texts().deposit_addresses},
                      {"executable", false},
                      {"rentEpoch", 0},
                      {"space", data.size()}}}});
  }
  return json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", 0}, {"result", std::move(out)}});
}

// The request of a full load and the reading of its reply, nothing written.
boost::asio::awaitable<korbal::Result<std::uint64_t>> fetch_only(std::string url) {
  korbal_rpc_client::nonblocking::RpcClient client(std::move(url));
  korbal_rpc_client_api::RpcProgramAccountsConfig config;
  config.account_config.encoding = korbal::sdk::UiAccountEncoding::Base64;
  auto accounts =
      co_await client.get_program_accounts_with_config(korbal::common::DEPOSIT_ADDRESSES_PROGRAM_ID, config);
  if (!accounts) co_return std::unexpected(accounts.error().into_error());
  co_return accounts->size();
}

}  // namespace

int main(int argc, char** argv) {
  const char* base = std::getenv("KORBAL_TEST_REDIS_URL");
  if (base == nullptr || *base == '\0') {
    std::fprintf(stderr, "set KORBAL_TEST_REDIS_URL (scripts/test-services start DIR writes it)\n");
    return 2;
  }
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  // "rpc-only": the getProgramAccounts request and its reading alone, without Redis writes.
  const bool rpc_only = argc > 2 && std::string(argv[2]) == "rpc-only";
  const std::string url = std::string(base) + "11";
  auto pool = korbal::redis::Pool::create(url);
  if (!pool) return 2;
  {
    auto flush = [](korbal::redis::Pool p) -> boost::asio::awaitable<bool> {
      auto c = co_await p.get();
      if (!c) co_return false;
      const auto flushdb = korbal::redis::words("FLUSHDB");
      auto r = co_await (*c)->command(flushdb);
      co_return r.has_value();
    };
    if (!korbal::testing::run_async(flush(*pool))) {
      std::fprintf(stderr, "cannot reach %s\n", base);
      return 2;
    }
  }

  korbal::testing::FakeChain chain;
  const std::string body = program_accounts(count);
  chain.set_default("getProgramAccounts", korbal::testing::Reply::raw(body));
  std::printf("accounts: %zu, getProgramAccounts reply: %.1f MiB\n", count, body.size() / 1048576.0);

  for (int round = 1; round <= 3; ++round) {
    // Memory freed by the previous round goes back to the system first, so that each round's
    // reading starts from what is really held.
    ::malloc_trim(0);
    reset_peak();
    const long before = peak_kib();
    const auto start = std::chrono::steady_clock::now();
    auto loaded = rpc_only ? korbal::testing::run_async(fetch_only(chain.url()))
                           : korbal::testing::run_async(korbal::indexer::initial_load(chain.url(), *pool));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long after = peak_kib();
    if (!loaded) {
      std::fprintf(stderr, "load failed: %s\n", loaded.error().message().c_str());
      return 1;
    }
    std::printf(
        "round %d (%s): %llu accounts in %.2f s = %.0f accounts/s; peak memory %.1f MiB above the %.1f MiB "
        "before the load (%.2f x the reply)\n",
        round,
        rpc_only     ? "request and reading only"
        : round == 1 ? "first writes"
                     : "unchanged records",
        static_cast<unsigned long long>(*loaded), seconds, static_cast<double>(*loaded) / seconds,
        (after - before) / 1024.0, before / 1024.0,
        (after - before) * 1024.0 / static_cast<double>(body.size()));
  }
  return 0;
}
