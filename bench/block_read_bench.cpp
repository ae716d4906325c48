// Reading a large getBlock result: JSON text -> UiConfirmedBlock, beside the raw boost::json::parse
// of the same bytes in the same run, and the memory of one read block against its JSON size.
//
//   korbal_block_read_bench [--transactions=N] [--profile=N] [google-benchmark flags]
//
// --profile=N only parses and reads the block N times, for an instruction-counting profiler
// (valgrind --tool=callgrind --toggle-collect='*profile_once*').
//
// Before the Google Benchmark cases it prints a summary: median MB/s of the raw parse, of the
// framework's parse, of parse plus typed read, their ratio, and the peak and retained heap bytes.
// The replaced allocation functions below pair malloc with free; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <malloc.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "korbal_sdk/block.hpp"
#include "korbal_sdk/json/read.hpp"
#include "korbal_test_blocks/blocks.hpp"

// ---- heap accounting: current and peak bytes in use, through the global allocation functions ----

namespace {
std::atomic<std::int64_t> g_in_use{0};
std::atomic<std::int64_t> g_peak{0};
// Counting runs only while the memory figures are taken, so the timed runs see the plain allocator.
std::atomic<bool> g_counting{false};

void note_alloc(void* p) {
  if (!p || !g_counting.load(std::memory_order_relaxed)) return;
  auto now = g_in_use.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
             static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void note_free(void* p) {
  if (p && g_counting.load(std::memory_order_relaxed))
    g_in_use.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  void* p = std::aligned_alloc(static_cast<std::size_t>(a),
                               (n + static_cast<std::size_t>(a) - 1) & ~(static_cast<std::size_t>(a) - 1));
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return operator new(n, a);
}
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  operator delete(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  operator delete(p);
}

namespace korbal::sdk {
namespace {

std::size_t g_transactions = 5000;
int g_profile_runs = 0;

const std::string& block_text() {
  static const std::string text = [] {
    korbal::testing::LargeBlockOptions o;
    o.transactions = g_transactions;
    o.watched_share = 0.02;  // most transactions touch none of the three programs
    return korbal::testing::make_large_block_json(o);
  }();
  return text;
}

[[gnu::noinline]] UiConfirmedBlock parse_and_read_document(const json::Document& doc) {
  auto block = json::read_as<UiConfirmedBlock>(doc.root());
  if (!block) {
    std::fprintf(stderr, "read failed: %s\n", block.error().message.c_str());
    std::abort();
  }
  return std::move(*block);
}

[[gnu::noinline]] UiConfirmedBlock parse_and_read(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc) std::abort();
  return parse_and_read_document(*doc);
}

void BM_RawBoostParse(benchmark::State& state) {
  const auto& text = block_text();
  for (auto _ : state) {
    auto v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RawBoostParse)->Unit(benchmark::kMillisecond);

// The raw parse into a monotonic arena, as the framework's parse does.
void BM_RawBoostParseArena(benchmark::State& state) {
  const auto& text = block_text();
  for (auto _ : state) {
    auto v = boost::json::parse(text, boost::json::make_shared_resource<boost::json::monotonic_resource>());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RawBoostParseArena)->Unit(benchmark::kMillisecond);

void BM_FrameworkParse(benchmark::State& state) {
  const auto& text = block_text();
  for (auto _ : state) {
    auto doc = json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FrameworkParse)->Unit(benchmark::kMillisecond);

void BM_ParseAndReadBlock(benchmark::State& state) {
  const auto& text = block_text();
  for (auto _ : state) {
    auto block = parse_and_read(text);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndReadBlock)->Unit(benchmark::kMillisecond);

void BM_TypedReadOnly(benchmark::State& state) {
  const auto& text = block_text();
  auto doc = json::parse(text);
  for (auto _ : state) {
    auto block = json::read_as<UiConfirmedBlock>(doc->root());
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TypedReadOnly)->Unit(benchmark::kMillisecond);

template <class F>
double median_seconds(F&& f, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void summary() {
  const auto& text = block_text();
  const double mb = static_cast<double>(text.size()) / 1e6;
  constexpr int runs = 21;
  // Interleave the three so that they see the same machine state.
  std::vector<double> raw, arena, fw, typed;
  for (int i = 0; i < runs; ++i) {
    raw.push_back(median_seconds([&] { benchmark::DoNotOptimize(boost::json::parse(text)); }, 1));
    arena.push_back(median_seconds(
        [&] {
          benchmark::DoNotOptimize(
              boost::json::parse(text, boost::json::make_shared_resource<boost::json::monotonic_resource>()));
        },
        1));
    fw.push_back(median_seconds([&] { benchmark::DoNotOptimize(json::parse(text)); }, 1));
    typed.push_back(median_seconds([&] { benchmark::DoNotOptimize(parse_and_read(text)); }, 1));
  }
  auto med = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double r = med(raw), a = med(arena), f = med(fw), t = med(typed);

  // Memory: the peak while parsing and reading one block, and what the read block keeps.
  g_counting = true;
  std::int64_t base = g_in_use.load();
  g_peak.store(base);
  std::int64_t doc_bytes = 0;
  UiConfirmedBlock block;
  {
    auto doc = json::parse(text);
    doc_bytes = g_in_use.load() - base;
    block = std::move(*json::read_as<UiConfirmedBlock>(doc->root()));
  }
  std::int64_t peak = g_peak.load() - base;
  std::int64_t kept = g_in_use.load() - base;
  g_counting = false;

  fmt::print("block: {} transactions, {:.2f} MB of JSON\n", block.transactions->size(), mb);
  fmt::print("raw boost::json::parse      {:8.1f} MB/s  ({:.2f} ms)\n", mb / r, r * 1e3);
  fmt::print("raw boost::json::parse, arena {:6.1f} MB/s  ({:.2f} ms)\n", mb / a, a * 1e3);
  fmt::print("framework json::parse       {:8.1f} MB/s  ({:.2f} ms)\n", mb / f, f * 1e3);
  fmt::print("parse + read UiConfirmedBlock {:6.1f} MB/s  ({:.2f} ms)\n", mb / t, t * 1e3);
  fmt::print("ratio (parse + read) / raw parse: {:.2f}   (aim <= 1.5); against the arena raw parse: {:.2f}\n",
             t / r, t / a);
  fmt::print(
      "memory: JSON text {:.2f} MB, parsed tree {:.2f} MB ({:.2f}x), peak during parse + read {:.2f} MB "
      "({:.2f}x), read block kept {:.2f} MB ({:.2f}x)\n",
      mb, doc_bytes / 1e6, doc_bytes / 1e6 / mb, peak / 1e6, peak / 1e6 / mb, kept / 1e6, kept / 1e6 / mb);
  std::fflush(stdout);
}

using Clock = std::chrono::steady_clock;

// One parse, read and free of the block, with the time at each phase's end.
[[gnu::noinline]] void profile_once(const std::string& text, std::array<Clock::time_point, 5>& t) {
  t[0] = Clock::now();
  auto doc = json::parse(text);
  t[1] = Clock::now();
  auto block = parse_and_read_document(*doc);
  t[2] = Clock::now();
  benchmark::DoNotOptimize(block);
  block = {};
  t[3] = Clock::now();
  doc = json::Document();
  t[4] = Clock::now();
}

// Only the parse and read, for a profiler; prints the median time of each phase.
void profile() {
  const auto& text = block_text();
  std::vector<double> parse_ms, read_ms, free_block_ms, free_doc_ms;
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count() * 1e3;
  };
  for (int i = 0; i < g_profile_runs; ++i) {
    std::array<Clock::time_point, 5> t;
    profile_once(text, t);
    auto [t0, t1, t2, t3, t4] = t;
    parse_ms.push_back(ms(t0, t1));
    read_ms.push_back(ms(t1, t2));
    free_block_ms.push_back(ms(t2, t3));
    free_doc_ms.push_back(ms(t3, t4));
  }
  auto med = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  fmt::print("median ms: parse {:.2f}, typed read {:.2f}, free block {:.2f}, free tree {:.2f}\n",
             med(parse_ms), med(read_ms), med(free_block_ms), med(free_doc_ms));
}

}  // namespace
}  // namespace korbal::sdk

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--transactions=", 15) == 0) {
      korbal::sdk::g_transactions = std::strtoul(argv[i] + 15, nullptr, 10);
    } else if (std::strncmp(argv[i], "--profile=", 10) == 0) {
      korbal::sdk::g_profile_runs = std::atoi(argv[i] + 10);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (korbal::sdk::g_profile_runs > 0) {
    korbal::sdk::profile();
    return 0;
  }
  int n = static_cast<int>(rest.size());
  korbal::sdk::summary();
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
