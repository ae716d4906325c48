// The memory of block reads is reused from block to block: reply bodies and block storage come from
// the block memory pool (its reuse across a run of reads is checked through the RPC client), and
// the fast parsers from a pool that keeps no more, and no larger ones, than the reads need.

#include "korbal_sdk/block_memory.hpp"

#include <algorithm>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korbal_sdk/block_read.hpp"
#include "korbal_sdk/debug.hpp"
#include "korbal_test_blocks/blocks.hpp"

namespace korbal::sdk {
namespace {

std::string generated_block(std::size_t transactions) {
  korbal::testing::LargeBlockOptions options;
  options.transactions = transactions;
  return korbal::testing::make_large_block_json(options);
}

TEST(BlockMemory, KeepsIdleBuffersUpToItsLimit) {
  BlockMemory pool(3 * BlockMemory::granule);
  std::size_t a = BlockMemory::granule + 1, b = BlockMemory::granule;
  void* first = pool.take(a);
  void* second = pool.take(b);
  EXPECT_EQ(a, 2 * BlockMemory::granule) << "rounded up to whole granules";
  pool.give_back(first, a);
  pool.give_back(second, b);
  EXPECT_EQ(pool.stats().kept_bytes, 3 * BlockMemory::granule);
  std::size_t again = BlockMemory::granule;
  EXPECT_EQ(pool.take(again), second) << "the smallest kept buffer that fits";
  std::size_t big = 8 * BlockMemory::granule;
  void* fresh = pool.take(big);
  pool.give_back(fresh, big);
  EXPECT_EQ(pool.stats().kept_bytes, 2 * BlockMemory::granule) << "past the limit: freed";
  pool.give_back(second, again);
  pool.set_kept_limit(BlockMemory::granule);
  EXPECT_EQ(pool.stats().kept_buffers, 1u);
}

// A buffer that cannot be mapped (here: larger than the address space) is not counted in use.
TEST(BlockMemory, AFailedMappingLeavesTheCountsAsTheyWere) {
  BlockMemory pool(3 * BlockMemory::granule);
  std::size_t huge = std::size_t{1} << 50;
  EXPECT_THROW(pool.take(huge), std::bad_alloc);
  EXPECT_EQ(pool.stats().in_use_bytes, 0u);
  EXPECT_EQ(pool.stats().allocated, 0u);
}

// Raw JSON is written straight into the storage's free room; a value whose compact text outgrows
// that room (floats are written longer than "0.1") is kept whole all the same.
TEST(BlockMemory, AfterABurstAndAnIdlePauseItKeepsNoMoreThanItsFloor) {
  using std::chrono::seconds;
  const auto start = std::chrono::steady_clock::now();
  BlockMemory pool(64 * BlockMemory::granule, {seconds(5), 2 * BlockMemory::granule});
  // A burst of eight large blocks at once, then given back: the pool keeps them while the work
  // of the last seconds needed them.
  std::vector<std::pair<void*, std::size_t>> taken;
  for (int i = 0; i < 8; ++i) {
    std::size_t size = 4 * BlockMemory::granule;
    taken.emplace_back(pool.take(size), size);
  }
  EXPECT_EQ(pool.stats().in_use_bytes, 32 * BlockMemory::granule);
  for (auto [buffer, size] : taken) pool.give_back(buffer, size);
  EXPECT_EQ(pool.trim(start + seconds(1)), 0u);
  EXPECT_EQ(pool.stats().kept_bytes, 32 * BlockMemory::granule);
  // One block at a time at the head: the burst's spare buffers go once the burst has left the
  // last windows, down to the floor.
  std::size_t one = 4 * BlockMemory::granule;
  void* head = pool.take(one);
  pool.trim(start + seconds(6));
  EXPECT_EQ(pool.stats().kept_bytes, 28 * BlockMemory::granule) << "the burst is still in the window before";
  pool.trim(start + seconds(12));
  EXPECT_LE(pool.stats().kept_bytes, 2 * BlockMemory::granule);
  pool.give_back(head, one);
  pool.trim(start + seconds(18));
  pool.trim(start + seconds(24));
  EXPECT_LE(pool.stats().kept_bytes, 2 * BlockMemory::granule);
  EXPECT_EQ(pool.stats().in_use_bytes, 0u);
}

TEST(BlockStorage, AKeptValueLongerThanTheRoomLeftIsKeptWhole) {
  std::string text = korbal::testing::block_fixture("legacy_parsed");
  std::string floats = "[0.1";
  for (int i = 0; i < 200000; ++i) floats += ",0.1";
  text.insert(text.find('{', text.find("\"parsed\":")) + 1, "\"floats\":" + floats + "],");
  auto fast = read_block(std::string_view(text));
  ASSERT_TRUE(fast.has_value()) << fast.error().message;
  auto doc = json::parse(text);
  auto tree = read_block_tree(doc->root());
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(debug::format(*fast), debug::format(*tree));
  EXPECT_GT(fast->storage->reserved_bytes(), text.size() * 17 / 16)
      << "the kept value outgrew the first chunk";
}

TEST(BlockParserPool, AParserGrownForAVeryLargeBlockOrLeftIdleIsReleased) {
  const std::string large = generated_block(3000);
  const std::string small = generated_block(20);
  ASSERT_TRUE(read_block(std::string_view(large)).has_value());
  // Enough small reads for them to be the usual size; each reuses the parser given back last.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(read_block(std::string_view(small)).has_value());
  EXPECT_LT(block_parser_stats().largest, large.size());

  // Reads at once on more threads than processors: no more parsers kept than processors.
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i)
    threads.emplace_back([&] { (void)read_block(std::string_view(small)); });
  for (auto& t : threads) t.join();
  EXPECT_LE(block_parser_stats().idle, std::max(1u, std::thread::hardware_concurrency()));

  // The idle parsers go back once they have been idle long enough, and not before.
  const std::size_t idle = block_parser_stats().idle;
  ASSERT_GT(idle, 0u);
  EXPECT_EQ(release_idle_block_parsers(std::chrono::hours(1)), 0u);
  EXPECT_EQ(release_idle_block_parsers(std::chrono::seconds(0)), idle);
  EXPECT_EQ(block_parser_stats().idle, 0u);
}

}  // namespace
}  // namespace korbal::sdk
