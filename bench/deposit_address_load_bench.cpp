// A full deposit-address load from the simulated chain into a local Redis: accounts per second, and
// the process's peak memory against the size of the getProgramAccounts reply.
//
//   KORBAL_TEST_REDIS_URL=redis://127.0.0.1:6379/ build/bench/korbal_deposit_address_load_bench [accounts]
//   [rounds] [startup|refresh]
//
// KORBAL_BENCH_COMPRESSION=0 makes the chain answer uncompressed (by default it sends gzip to a
// client that asks for it); the body bytes on the wire per byte of JSON are printed at the end.
//
// "startup" (the default) runs each load as the start-up does, awaited in place; "refresh" runs
// it as the periodic refresh does: in a task of the runtime (on that task's strand), through one
// client kept across the loads.
//
// The chain runs in this process but writes each reply piece by piece as it sends it, so the peak
// measured over a load is the load's own. Writes into database 11 of that server, which it empties
// first and at the end.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <curl/curl.h>

#include "deposit_address_cache/deposit_address_cache.hpp"
#include "korbal_base/runtime.hpp"
#include "korbal_base/task.hpp"
#include "korbal_events/program_ids.hpp"
#include "korbal_rpc_client/nonblocking/rpc_client.hpp"
#include "korbal_simulated_chain/simulated_chain.hpp"
#include "korbal_test/async.hpp"

namespace {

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

std::size_t count_bytes(char*, std::size_t size, std::size_t n, void* total) {
  *static_cast<std::size_t*>(total) += size * n;
  return size * n;
}

// The length of the full load's getProgramAccounts reply, asked for once outside the measurement.
std::size_t reply_size(const std::string& url) {
  const std::string request =
      R"({"jsonrpc":"2.0","id":0,"method":"getProgramAccounts","params":[")" +
      std::string(korbal::common::program_id_texts().deposit_addresses) +
      R"(",{"filters":[{"memcmp":{"offset":0,"encoding":"bytes","bytes":[0]}}],"encoding":"base64",)"
      R"("dataSlice":null,"commitment":"confirmed","minContextSlot":null,"withContext":null,"sortResults":null}]})";
  std::size_t total = 0;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &count_bytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &total);
  curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return total;
}

bool flush(const korbal::redis::Pool& pool) {
  auto run = [](korbal::redis::Pool p) -> boost::asio::awaitable<bool> {
    auto c = co_await p.get();
    if (!c) co_return false;
    const auto flushdb = korbal::redis::words("FLUSHDB");
    auto r = co_await (*c)->command(flushdb);
    co_return r.has_value();
  };
  return korbal::testing::run_async(run(pool));
}

// One load as the refresh task runs it: in a task of the runtime of its own.
boost::asio::awaitable<korbal::Result<std::uint64_t>> load_in_a_task(
    std::shared_ptr<const korbal_rpc_client::nonblocking::RpcClient> client, korbal::redis::Pool pool) {
  auto outcome = std::make_shared<korbal::Result<std::uint64_t>>(std::unexpected(korbal::Error("not run")));
  auto body = [](std::shared_ptr<const korbal_rpc_client::nonblocking::RpcClient> c, korbal::redis::Pool p,
                 std::shared_ptr<korbal::Result<std::uint64_t>> out) -> boost::asio::awaitable<void> {
    *out = co_await korbal::indexer::initial_load(*c, std::move(p));
  };
  auto task = korbal::spawn(co_await boost::asio::this_coro::executor, body(client, pool, outcome),
                            "deposit-address refresh");
  co_await task.join();
  co_return std::move(*outcome);
}

}  // namespace

int main(int argc, char** argv) {
  const char* base = std::getenv("KORBAL_TEST_REDIS_URL");
  if (base == nullptr || *base == '\0') {
    std::fprintf(stderr, "set KORBAL_TEST_REDIS_URL (scripts/test-services start DIR writes it)\n");
    return 2;
  }
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string mode = argc > 3 ? argv[3] : "startup";
  if (mode != "startup" && mode != "refresh") {
    std::fprintf(stderr, "the third argument is startup or refresh, not %s\n", mode.c_str());
    return 2;
  }
  const std::string url = std::string(base) + "11";
  auto pool = korbal::redis::Pool::create(url);
  if (!pool) return 2;
  if (!flush(*pool)) {
    std::fprintf(stderr, "cannot reach %s\n", base);
    return 2;
  }

  korbal::testing::SimulatedChainOptions options;
  options.deposit_accounts = count;
  options.pregenerated = 1;
  // KORBAL_BENCH_COMPRESSION=0: the chain answers uncompressed even when asked for gzip.
  if (const char* c = std::getenv("KORBAL_BENCH_COMPRESSION"); c != nullptr && std::string(c) == "0")
    options.compression = 0;
  korbal::testing::SimulatedChain chain(options);
  const std::size_t reply = reply_size(chain.url());
  std::printf("accounts: %zu, getProgramAccounts reply: %.1f MiB, loads as the %s runs them\n", count,
              reply / 1048576.0, mode == "refresh" ? "periodic refresh" : "start-up");
  const auto client = std::make_shared<const korbal_rpc_client::nonblocking::RpcClient>(chain.url());

  for (int round = 1; round <= rounds; ++round) {
    // Memory freed by the previous round goes back to the system first, so that each round's
    // reading starts from what is really held.
    ::malloc_trim(0);
    reset_peak();
    const long before = peak_kib();
    const auto start = std::chrono::steady_clock::now();
    auto loaded = mode == "refresh"
                      ? korbal::testing::run_async(load_in_a_task(client, *pool))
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
        round, round == 1 ? "first writes" : "unchanged records", static_cast<unsigned long long>(*loaded),
        seconds, static_cast<double>(*loaded) / seconds, (after - before) / 1024.0, before / 1024.0,
        (after - before) * 1024.0 / static_cast<double>(reply));
  }
  // The loads' replies, without the plain one that measured the reply's size.
  const auto bytes = chain.served_bytes()["getProgramAccounts"];
  const std::uint64_t wire = bytes.wire - reply, json = bytes.json - reply;
  std::printf("getProgramAccounts bodies of the loads: %llu bytes on the wire for %llu of JSON (%.3f)\n",
              static_cast<unsigned long long>(wire), static_cast<unsigned long long>(json),
              static_cast<double>(wire) / static_cast<double>(std::max<std::uint64_t>(json, 1)));
  flush(*pool);
  return 0;
}
