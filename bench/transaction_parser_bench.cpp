// Throughput of block parsing on a large block in which most transactions touch none of the three
// programs: transactions per second on one worker thread and on every core, both for the call that
// consumes (and so releases) the block and for the parse of the block in place.
#include <cstdint>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include "korbal_events/program_ids.hpp"
#include "korbal_sdk/block_read.hpp"
#include "korbal_test_blocks/blocks.hpp"
#include "pipeline/transaction_parser.hpp"

namespace korbal::indexer {
namespace {

// One worker thread, then every core.
void thread_counts(benchmark::internal::Benchmark* b) {
  b->ArgName("threads")
      ->Arg(1)
      ->Arg(static_cast<int>(std::thread::hardware_concurrency()))
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

const sdk::UiConfirmedBlock& large_block() {
  static const sdk::UiConfirmedBlock block = [] {
    const auto& ids = common::program_id_texts();
    korbal::testing::LargeBlockOptions options;
    options.transactions = 20000;
    options.watched_share = 0.02;
    options.watched_program_ids = {std::string(ids.bridge), std::string(ids.minter),
                                   std::string(ids.deposit_addresses)};
    auto doc = sdk::json::parse(korbal::testing::make_large_block_json(options));
    return *sdk::read_block_tree(doc->root());
  }();
  return block;
}

void BM_ParseLargeBlock(benchmark::State& state) {
  const auto& block = large_block();
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  std::size_t payloads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sdk::UiConfirmedBlock copy = block;
    state.ResumeTiming();
    arena.execute([&] {
      auto result = parse_block_and_pack_envelopes(std::move(copy));
      payloads = result->payloads.size();
      benchmark::DoNotOptimize(result);
    });
  }
  state.counters["payloads"] = static_cast<double>(payloads);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block.transactions->size()));
}
BENCHMARK(BM_ParseLargeBlock)->Apply(thread_counts);

// The block's transactions parsed in place: the parse without releasing the block.
void BM_PackEnvelopesInPlace(benchmark::State& state) {
  const auto& block = large_block();
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    arena.execute([&] {
      auto result = pack_envelopes(*block.transactions);
      benchmark::DoNotOptimize(result);
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block.transactions->size()));
}
BENCHMARK(BM_PackEnvelopesInPlace)->Apply(thread_counts);

}  // namespace
}  // namespace korbal::indexer
BENCHMARK_MAIN();
