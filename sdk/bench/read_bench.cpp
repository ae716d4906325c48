// Throughput of the hot paths of block reading: parsing a large JSON text, reading records and
// tagged errors from it, and converting keys to and from base58.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "korbal_sdk/block_storage.hpp"
#include "korbal_sdk/json/read.hpp"
#include "korbal_sdk/pubkey.hpp"
#include "korbal_sdk/reward.hpp"
#include "korbal_sdk/transaction_error.hpp"

namespace korbal::sdk {
namespace {

std::string rewards_text(int n) {
  std::string text = "[";
  for (int i = 0; i < n; ++i) {
    if (i) text += ',';
    // Doubled braces are fmt's escape for single ones. For i = 123 the record has lamports -123,
    // postBalance 123000 and commission 23.
    text += fmt::format(
        R"({{"pubkey":"4uQeVj5tqViQh7yWWGStvkEG1Zmhx6uasJtWCJziofM","lamports":{},"postBalance":{},)"
        R"("rewardType":"Voting","commission":{},"unknown":{{"deep":[1,2,3]}}}})",
        -i, i * 1000, i % 100);
  }
  return text + "]";
}

void BM_ParseAndReadRewards(benchmark::State& state) {
  // Built before the loop, so that formatting the text is not timed.
  const std::string text = rewards_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The rewards' texts go to a storage, as a block's do.
    BlockStorage storage;
    // Declared after the storage, so the scope ends before the storage is destroyed on each pass.
    StorageScope scope(storage);
    auto doc = json::parse(text);
    auto rewards = json::read_as<std::vector<Reward>>(doc->root());
    if (!rewards) {
      state.SkipWithError(rewards.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(rewards);
  }
  // Counts the input text once per pass, which makes the reported rate JSON bytes parsed and read.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndReadRewards)->Arg(20000);

void BM_ReadTransactionErrors(benchmark::State& state) {
  std::string text = "[";
  for (int i = 0; i < 10000; ++i) {
    text += i ? "," : "";
    // Even entries are a bare string and odd ones a tagged object, 5000 of each.
    text += i % 2 ? R"({"InstructionError":[1,{"Custom":6001}]})" : R"("BlockhashNotFound")";
  }
  text += "]";
  // Parsed once outside the loop, so only the reading of the errors is timed, unlike in the
  // rewards benchmark.
  auto doc = json::parse(text);
  for (auto _ : state) {
    auto errors = json::read_as<std::vector<TransactionError>>(doc->root());
    if (!errors) {
      state.SkipWithError(errors.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(errors);
  }
  // The factor must match the number of entries built above, or the item rate is wrong.
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ReadTransactionErrors);

void BM_PubkeyRoundTrip(benchmark::State& state) {
  Pubkey key;
  // Gives the bytes 1, 8, 15 and so on; a key of leading zeros would instead encode to a run of
  // '1' characters.
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (auto _ : state) {
    auto text = key.to_text();
    auto back = Pubkey::from_str(text.view());
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_PubkeyRoundTrip);

}  // namespace
}  // namespace korbal::sdk

BENCHMARK_MAIN();
