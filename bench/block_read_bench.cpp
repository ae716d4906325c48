// Reading a large getBlock result: the bytes to UiConfirmedBlock and its release, beside simdjson's
// DOM parse (and Boost's, and simdjson's On-Demand walk of every value) of the same bytes in the
// same run, and the memory of one read block against its JSON size.
//
//   korbal_block_read_bench [--transactions=N] [--profile=N] [google-benchmark flags]
//
// --profile=N only reads and releases the block N times, for a profiler
// (valgrind --tool=callgrind --toggle-collect='*read_and_release_once*', or perf).
//
// Before the Google Benchmark cases it prints a summary for the 2,000- and 5,000-transaction
// generated blocks: median times of simdjson's DOM parse, of our read and of the release, the ratio
// of read plus release to simdjson's parse, and the heap the read block keeps.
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
#include <map>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "korbal_sdk/block.hpp"
#include "korbal_sdk/block_memory.hpp"
#include "korbal_sdk/block_read.hpp"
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

// Block sizes of the summary; --transactions=N replaces them by N alone.
std::vector<std::size_t> g_sizes = {2000, 5000};
int g_profile_runs = 0;

const std::string& block_text(std::size_t transactions) {
  static std::map<std::size_t, std::string> texts;
  auto it = texts.find(transactions);
  if (it == texts.end()) {
    korbal::testing::LargeBlockOptions o;
    o.transactions = transactions;
    o.watched_share = 0.02;  // most transactions touch none of the three programs
    std::string text = korbal::testing::make_large_block_json(o);
    // As the HTTP layer receives a reply: with room for the reader's padding.
    reserve_block_padding(text, text.size());
    it = texts.emplace(transactions, std::move(text)).first;
  }
  return it->second;
}

// The bytes of a getBlock result to the typed block, as the service reads it.
[[gnu::noinline]] UiConfirmedBlock read_typed(const std::string& text) {
  auto block = read_block(text);
  if (!block) {
    std::fprintf(stderr, "read failed: %s\n", block.error().message.c_str());
    std::abort();
  }
  return std::move(*block);
}

// The tree reader the fast reader replaced (Boost's parse, then the readers on the tree), read and
// released, as the reference.
[[gnu::noinline]] void tree_read_and_release(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc) std::abort();
  auto block = read_block_tree(doc->root());
  if (!block) std::abort();
  benchmark::DoNotOptimize(block);
}

// simdjson's DOM parse of the same bytes, with a parser kept from run to run as simdjson's own
// benchmarks do; the text is copied into a padded buffer once, outside the timing.
struct SimdjsonDom {
  simdjson::dom::parser parser;
  simdjson::padded_string padded;
  explicit SimdjsonDom(const std::string& text) : padded(text) {}
  [[gnu::noinline]] void parse() {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root)) std::abort();
    benchmark::DoNotOptimize(root);
  }
};

// simdjson's On-Demand interface walking every value of the same bytes: the structural index,
// then each string unescaped and each number read, with no tape built. The floor of a reader
// driven by that interface, beside the DOM parse.
struct SimdjsonWalk {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded;
  explicit SimdjsonWalk(const std::string& text) : padded(text) {}

  static void visit(simdjson::ondemand::value v, std::size_t& seen) {
    switch (v.type().value()) {
      case simdjson::ondemand::json_type::array:
        for (auto e : v.get_array()) visit(e.value(), seen);
        break;
      case simdjson::ondemand::json_type::object:
        for (auto field : v.get_object()) {
          seen += field.unescaped_key().value().size();
          visit(field.value(), seen);
        }
        break;
      case simdjson::ondemand::json_type::number:
        seen += static_cast<std::size_t>(v.get_number().value().get_number_type());
        break;
      case simdjson::ondemand::json_type::string:
        seen += v.get_string().value().size();
        break;
      case simdjson::ondemand::json_type::boolean:
        seen += v.get_bool().value() ? 1 : 0;
        break;
      case simdjson::ondemand::json_type::null:
        seen += v.is_null().value() ? 1 : 0;
        break;
    }
  }
  [[gnu::noinline]] std::size_t walk() {
    auto doc = parser.iterate(padded);
    std::size_t seen = 0;
    visit(doc.get_value().value(), seen);
    return seen;
  }
};

void BM_SimdjsonDom(benchmark::State& state) {
  const auto& text = block_text(g_sizes.back());
  SimdjsonDom dom(text);
  for (auto _ : state) dom.parse();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonDom)->Unit(benchmark::kMillisecond);

void BM_SimdjsonOnDemandWalk(benchmark::State& state) {
  const auto& text = block_text(g_sizes.back());
  SimdjsonWalk walk(text);
  for (auto _ : state) benchmark::DoNotOptimize(walk.walk());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonOnDemandWalk)->Unit(benchmark::kMillisecond);

void BM_RawBoostParse(benchmark::State& state) {
  const auto& text = block_text(g_sizes.back());
  for (auto _ : state) {
    auto v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RawBoostParse)->Unit(benchmark::kMillisecond);

// Read and release, as one block after the other goes through the service.
void BM_ReadAndReleaseBlock(benchmark::State& state) {
  const auto& text = block_text(g_sizes.back());
  for (auto _ : state) {
    auto block = read_typed(text);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadAndReleaseBlock)->Unit(benchmark::kMillisecond);

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count() * 1e3;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One read and release of the block, with the time at each phase's end.
[[gnu::noinline]] void read_and_release_once(const std::string& text, std::array<Clock::time_point, 3>& t) {
  t[0] = Clock::now();
  auto block = read_typed(text);
  t[1] = Clock::now();
  benchmark::DoNotOptimize(block);
  block = {};
  t[2] = Clock::now();
}

struct Figures {
  double mb = 0, simdjson_ms = 0, boost_ms = 0, tree_ms = 0, read_ms = 0, release_ms = 0;
  double ratio = 0;  // median over the rounds of each round's (read + release) / simdjson
  double kept_mb = 0, peak_mb = 0;
};

Figures measure(std::size_t transactions) {
  const auto& text = block_text(transactions);
  Figures f;
  f.mb = static_cast<double>(text.size()) / 1e6;
  constexpr int runs = 21;
  SimdjsonDom dom(text);
  // Interleaved, so that every step sees the same machine state.
  std::vector<double> simd, boost_parse, tree, read, release, ratio;
  for (int i = 0; i < runs; ++i) {
    auto a = Clock::now();
    dom.parse();
    auto b = Clock::now();
    benchmark::DoNotOptimize(boost::json::parse(text));
    auto c = Clock::now();
    tree_read_and_release(text);
    auto d = Clock::now();
    std::array<Clock::time_point, 3> t;
    read_and_release_once(text, t);
    simd.push_back(ms_between(a, b));
    boost_parse.push_back(ms_between(b, c));
    tree.push_back(ms_between(c, d));
    read.push_back(ms_between(t[0], t[1]));
    release.push_back(ms_between(t[1], t[2]));
    ratio.push_back(ms_between(t[0], t[2]) / ms_between(a, b));
  }
  f.ratio = median(ratio);
  f.simdjson_ms = median(simd);
  f.boost_ms = median(boost_parse);
  f.tree_ms = median(tree);
  f.read_ms = median(read);
  f.release_ms = median(release);

  // Memory: the peak while reading one block, and what the read block keeps; with no idle buffer
  // of the block memory pool to reuse, so that the block's own buffers are counted.
  BlockMemory::shared().set_kept_limit(0);
  g_counting = true;
  std::int64_t base = g_in_use.load();
  g_peak.store(base);
  UiConfirmedBlock block = read_typed(text);
  std::int64_t kept = g_in_use.load() - base;
  std::int64_t peak = g_peak.load() - base;
  g_counting = false;
  BlockMemory::shared().set_kept_limit(BlockMemory::default_kept_limit);
  f.kept_mb = static_cast<double>(kept) / 1e6;
  f.peak_mb = static_cast<double>(peak) / 1e6;
  return f;
}

void summary() {
  fmt::print("{:>6} {:>8} | {:>13} {:>9} {:>10} | {:>10} {:>10} {:>7} | {:>9} | {:>11} {:>11}\n", "txs",
             "JSON MB", "simdjson DOM", "boost", "tree r+r", "read", "release", "ratio", "MB/s", "kept",
             "peak");
  for (std::size_t n : g_sizes) {
    Figures f = measure(n);
    double total = f.read_ms + f.release_ms;
    fmt::print(
        "{:>6} {:>8.2f} | {:>10.2f} ms {:>6.2f} ms {:>7.2f} ms | {:>7.2f} ms {:>7.2f} ms {:>6.2f}x | "
        "{:>9.0f} | {:>6.2f} "
        "MB "
        "{:>4.2f}x {:>6.2f} MB {:>4.2f}x\n",
        n, f.mb, f.simdjson_ms, f.boost_ms, f.tree_ms, f.read_ms, f.release_ms, f.ratio, f.mb / total * 1e3,
        f.kept_mb, f.kept_mb / f.mb, f.peak_mb, f.peak_mb / f.mb);
  }
  fmt::print(
      "boost = boost::json::parse alone; tree r+r = the tree reader's read and release (the reader before "
      "simdjson); read = bytes to UiConfirmedBlock; ratio = (read + release) / simdjson DOM parse in the "
      "same round, median of the rounds (aim <= "
      "2); MB/s of "
      "read + release; kept = heap held by the read block (aim <= 1.5x JSON); peak = heap peak while "
      "reading\n");
  std::fflush(stdout);
}

// Only the read and release, for a profiler; prints the median time of each phase.
void profile() {
  const auto& text = block_text(g_sizes.back());
  std::vector<double> read_ms, release_ms;
  for (int i = 0; i < g_profile_runs; ++i) {
    std::array<Clock::time_point, 3> t;
    read_and_release_once(text, t);
    read_ms.push_back(ms_between(t[0], t[1]));
    release_ms.push_back(ms_between(t[1], t[2]));
  }
  fmt::print("median ms: read {:.2f}, release {:.2f}\n", median(read_ms), median(release_ms));
}

}  // namespace
}  // namespace korbal::sdk

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--transactions=", 15) == 0) {
      korbal::sdk::g_sizes = {std::strtoul(argv[i] + 15, nullptr, 10)};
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
