// The block budget: fetched blocks and the bodies they are read from stay within it, plus what the
// replies already out need past their admission, however fast the fetches are, however slowly the
// blocks are freed and however the replies are framed; a request that is out is received whole and
// never asked for again; a block larger than the whole budget is still fetched; the estimate of a
// fetch follows the blocks; the replies received at once stay within the window, which starts
// small and widens as blocks are read, and no silent or stalling reply holds it. Each test has a
// budget of its own.

#include "korbal_rpc_client/block_budget.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "block_fetches.hpp"
#include "korbal_base/runtime.hpp"
#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_sdk/block_memory.hpp"
#include "korbal_sdk/block_read.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/eventually.hpp"
#include "korbal_test/http_compression.hpp"
#include "korbal_test/reverse_proxy.hpp"

namespace korbal_rpc_client {
namespace {

namespace asio = boost::asio;
using korbal::testing::FakeChain;
using korbal::testing::Reply;
using korbal::testing::run_async;
using nonblocking::RpcClient;
using namespace block_fetches;

// Every byte of the block memory pool in use is charged, but for one body being received or decoded
// (and so the pool's peak is within the budget's and one body): checked from the peaks since the
// last reset of both.
void reset_peaks(const BlockBudget& budget) {
  budget.bytes().reset_peak();
  korbal::sdk::BlockMemory::shared().reset_in_use_peak();
}
void expect_pool_within_charges(const BlockBudget& budget, std::size_t body_bytes) {
  const std::size_t pool_peak = korbal::sdk::BlockMemory::shared().stats().in_use_peak;
  EXPECT_LE(pool_peak, budget.bytes().peak() + korbal::sdk::BlockMemory::buffer_size(body_bytes))
      << "pool " << pool_peak << ", charged " << budget.bytes().peak();
}

// Fetches every slot at once and frees the oldest block only once every fetch still running waits
// for the budget: blocks leave memory only when nothing else could go on. The most blocks held at
// once.
std::size_t fetch_saturated(const RpcClient& client, const BlockBudget& budget,
                            const std::vector<std::uint64_t>& slots,
                            std::chrono::milliseconds first_hold = {}) {
  auto held = std::make_shared<Held>();
  const int fetches = static_cast<int>(slots.size());
  for (auto slot : slots)
    asio::co_spawn(korbal::testing::test_runtime().executor(), fetch(client, slot, held), asio::detached);
  for (int freed = 0; freed < fetches;) {
    EXPECT_TRUE(korbal::testing::eventually([&] {
      std::lock_guard lock(held->mutex);
      return !held->blocks.empty() && budget.waiting() == static_cast<std::size_t>(fetches - held->fetched);
    })) << freed
        << " freed";
    if (freed == 0) std::this_thread::sleep_for(first_hold);
    std::lock_guard lock(held->mutex);
    if (held->blocks.empty()) break;
    held->blocks.pop_front();
    ++freed;
  }
  EXPECT_EQ(held->failed, 0);
  return held->most;
}

// Once a block has been read, fetches are admitted on what such a block is charged while it
// arrives and is read, so that however fast they are and however slowly the blocks are freed, they
// hold no more than the budget. (Before it, the window keeps the fetches out on a guess few: below.)
TEST(BlockBudget, FastFetchesAndASlowConsumerHoldNoMoreThanTheBudget) {
  FakeChain chain;
  // About 1 MB of reply; its block takes about as much.
  const std::string reply = block_reply(300);
  chain.set_default("getBlock", Reply::raw(reply));
  const auto budget = small_budget();
  const auto client = client_on(chain.url(), budget);
  run_async(client.get_block_with_config(99, block_config()));
  reset_peaks(*budget);
  std::vector<std::uint64_t> slots;
  for (std::uint64_t i = 0; i < 24; ++i) slots.push_back(100 + i);
  const std::size_t most = fetch_saturated(client, *budget, slots);
  // Several blocks were held at once, and the budget held the other fetches back.
  EXPECT_GT(most, 1u);
  EXPECT_LT(most, slots.size());
  EXPECT_LE(budget->bytes().peak(), budget_bytes) << "most " << most << " estimate " << budget->estimate();
  expect_pool_within_charges(*budget, reply.size());
  EXPECT_EQ(budget->bytes().held(), 0u);
}

// Before any block has been read only the window's few replies are received at once, whether or
// not they gave their place up while silent: a reply that begins takes one back, and nobody new
// goes out while more are being received; a reply that has not begun, or begun and stalled, gives
// its place up, so that no endpoint holds the start back.
TEST(BlockBudget, BeforeTheFirstBlockOnlyTheWindowIsReceivedAndNoSilentOrStalledReplyHoldsIt) {
  const std::string reply = block_reply(150);
  struct Case {
    const char* name;
    Reply held;  // the first fetches' reply, until the gate opens
  };
  const Case cases[] = {
      {"silent", Reply::raw(reply).held("go")},
      {"begun and stalled", Reply::raw(reply).paused_after(5000, "go")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChain chain;
    chain.set_compression(false);
    const auto budget = small_budget();
    const auto client = client_on(chain.url(), budget);
    auto held = std::make_shared<Held>();
    // Four fetches out on a window of two: each gives its place up while it makes no progress.
    for (std::uint64_t slot = 1; slot <= 4; ++slot) {
      chain.set_default_for("getBlock", slot,
                            Reply(c.held).in_pieces(32 << 10, std::chrono::milliseconds(30)));
      asio::co_spawn(korbal::testing::test_runtime().executor(), fetch(client, slot, held), asio::detached);
    }
    EXPECT_TRUE(chain.wait_for_requests(4, std::chrono::seconds(5)));
    EXPECT_EQ(held->fetched, 0);
    // Received slowly but steadily, the four take their places back, past the window's two: a
    // fifth fetch does not go out while they are being received.
    chain.release("go");
    ASSERT_TRUE(korbal::testing::eventually([&] { return budget->window_overdrawn() == 2; }));
    chain.set_default("getBlock", Reply::raw(reply));
    asio::co_spawn(korbal::testing::test_runtime().executor(), fetch(client, 5, held), asio::detached);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(chain.request_count(), 4u);
    EXPECT_EQ(held->fetched, 0);
    // The blocks read widen the window, and the fifth goes.
    ASSERT_TRUE(korbal::testing::eventually([&] { return held->fetched == 5; }));
    EXPECT_EQ(held->failed, 0);
    EXPECT_EQ(chain.request_count(), 5u);
    EXPECT_EQ(budget->window(), slow_start_fetches + 5);
    {
      std::lock_guard lock(held->mutex);
      held->blocks.clear();
    }
    EXPECT_EQ(budget->bytes().held(), 0u);
  }
}

// A reply is charged for what has arrived, not for the length it announces: replies that announce
// 128 MiB, send a few kilobytes and stall cost their admission alone and hold nobody back, until
// their deadline fails them.
TEST(BlockBudget, AReplyWhoseLengthLiesIsChargedForWhatHasArrived) {
  FakeChain chain;
  chain.set_compression(false);
  chain.set_default(
      "getBlock",
      Reply::raw(block_reply(150)).announcing(HttpSender::max_block_body_bytes).paused_after(5000, "never"));
  const auto budget = small_budget();
  const auto client = client_on(chain.url(), budget, std::chrono::seconds(2));
  auto held = std::make_shared<Held>();
  for (std::uint64_t slot = 1; slot <= 6; ++slot)
    asio::co_spawn(korbal::testing::test_runtime().executor(), fetch(client, slot, held), asio::detached);
  EXPECT_TRUE(chain.wait_for_requests(6, std::chrono::seconds(5)));
  EXPECT_LE(budget->bytes().held(), 6 * budget->admission_charge());
  ASSERT_TRUE(korbal::testing::eventually([&] { return held->fetched == 6; }));
  EXPECT_EQ(held->failed, 6);
  EXPECT_LE(budget->bytes().peak(), 6 * budget->admission_charge());
  EXPECT_EQ(budget->bytes().held(), 0u);
}

// However full the budget and however the reply is framed, a block is asked for once: a fetch waits
// for memory only before its request goes out, and a reply that is out is received whole (its
// excess charged), even while the budget stays full past the request timeout; an error reply does
// not make the estimate smaller.
TEST(BlockBudget, EachBlockIsRequestedOnceWhileTheBudgetIsFull) {
  const std::string small = block_reply(150), large = block_reply(450), larger = block_reply(600);
  struct Case {
    const char* name;
    const std::string* every;  // each block, or small ones with every third one large
    bool error_first;
    std::chrono::milliseconds hold;  // the budget stays full this long, past the timeout
  };
  const Case cases[] = {
      {"larger than the blocks before", &larger, false, std::chrono::milliseconds(3500)},
      {"uniform blocks", &small, false, {}},
      {"mixed sizes", nullptr, false, {}},
      {"after an error reply", &small, true, {}},
  };
  for (bool chunked : {false, true}) {
    for (bool compressed : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (compressed ? ", gzip" : ", identity") +
                     (chunked ? ", chunked" : ", with a length"));
        FakeChain chain;
        chain.set_compression(compressed);
        chain.set_chunked(chunked);
        std::vector<std::uint64_t> slots;
        for (std::uint64_t slot = 1; slot <= 24; ++slot) {
          slots.push_back(slot);
          chain.set_default_for("getBlock", slot,
                                Reply::raw(c.every         ? *c.every
                                           : slot % 3 == 0 ? large
                                                           : small));
        }
        const auto budget = small_budget();
        const auto client = client_on(chain.url(), budget, std::chrono::seconds(3));
        if (c.error_first) {
          chain.push("getBlock", Reply::error(-32004, "Block not available for slot 99"));
          auto block = run_async(client.get_block_with_config(99, block_config()));
          EXPECT_FALSE(block.has_value());
        }
        reset_peaks(*budget);
        const std::size_t asked_before = chain.request_count();
        fetch_saturated(client, *budget, slots, c.hold);
        EXPECT_EQ(chain.request_count() - asked_before, slots.size());
        expect_pool_within_charges(*budget, c.every ? c.every->size() : large.size());
        EXPECT_EQ(budget->bytes().held(), 0u);
      }
    }
  }
}

// Behind a proxy that drops a client whose socket takes nothing for its send timeout, a reply that
// is out is read at the proxy's pace while the budget stays full for longer than that timeout: it
// is neither paused until the proxy drops it nor asked for again, compressed on the fly (chunked)
// or passed uncompressed and larger than the socket buffers hold.
TEST(BlockBudget, BehindAProxyARequestOutIsReceivedWholeWhileTheBudgetStaysFull) {
  const std::string reply = block_reply(900);  // about 3 MB
  for (bool gzip : {true, false}) {
    SCOPED_TRACE(gzip ? "gzip made by the proxy" : "uncompressed");
    FakeChain chain;
    chain.set_compression(false);
    chain.set_default("getBlock", Reply::raw(reply));
    auto proxy = korbal::testing::ReverseProxy::start(
        chain.url(), {.send_timeout = std::chrono::seconds(1), .gzip = gzip});
    ASSERT_TRUE(proxy) << proxy.error().debug();
    const auto budget = small_budget();
    const auto client = client_on(proxy->url(), budget);
    // A block is noted (the estimate is small next to this one) and the budget then taken whole
    // but for one admission: the fetch is admitted, and its body finds no free byte.
    auto held = std::make_shared<Held>();
    {
      FakeChain small_chain;
      small_chain.set_default("getBlock", Reply::raw(block_reply(30)));
      run_async(fetch(client_on(small_chain.url(), budget), 1, held));
      held->blocks.clear();
    }
    const korbal::ByteBudget& bytes = budget->bytes();
    ASSERT_LT(budget->admission_charge(), bytes.capacity());
    auto full = bytes.try_acquire(bytes.capacity() - budget->admission_charge());
    ASSERT_TRUE(full.has_value());
    asio::co_spawn(korbal::testing::test_runtime().executor(), fetch(client, 7, held), asio::detached);
    // The budget stays full three times the proxy's send timeout.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(korbal::testing::eventually([&] { return held->fetched == 2; }));
    full.reset();
    ASSERT_TRUE(korbal::testing::eventually([&] { return held->fetched == 2; }));
    EXPECT_EQ(held->failed, 0);
    EXPECT_EQ(chain.request_count(), 1u);
    EXPECT_EQ(proxy->timed_out_clients(), 0u);
    {
      std::lock_guard lock(held->mutex);
      held->blocks.clear();
    }
    EXPECT_EQ(bytes.held(), 0u);
  }
}

// A block larger than the budget is received whole past the budget's limit, and nothing new is
// admitted while it is held; once the estimate knows such blocks, the next one waits until nothing
// else is held and is then fetched alone.
TEST(BlockBudget, ABlockLargerThanTheBudgetIsFetchedAndHoldsTheOthersBack) {
  FakeChain chain;
  const std::string reply = block_reply(3000);  // about 10 MB
  ASSERT_GT(reply.size(), budget_bytes);
  chain.set_default("getBlock", Reply::raw(reply));
  const auto budget = small_budget();
  const auto client = client_on(chain.url(), budget);
  const korbal::ByteBudget& bytes = budget->bytes();
  auto other = bytes.try_acquire(1 << 20);  // something else holds a share
  ASSERT_TRUE(other.has_value());
  auto held = std::make_shared<Held>();
  run_async(fetch(client, 7, held));
  ASSERT_EQ(held->failed, 0);
  // The block keeps its charge, more than the whole budget, and nothing else gets a share meanwhile.
  EXPECT_GT(bytes.held(), bytes.capacity());
  EXPECT_FALSE(bytes.try_acquire(1).has_value());
  held->blocks.clear();
  EXPECT_EQ(bytes.held(), other->bytes());

  asio::co_spawn(korbal::testing::test_runtime().executor(), fetch(client, 8, held), asio::detached);
  ASSERT_TRUE(korbal::testing::eventually([&] { return budget->waiting() > 0; }));
  EXPECT_EQ(chain.request_count(), 1u);  // not asked before its admission
  other.reset();
  ASSERT_TRUE(korbal::testing::eventually([&] { return held->fetched == 2; }));
  ASSERT_EQ(held->failed, 0);
  {
    std::lock_guard lock(held->mutex);
    held->blocks.clear();
  }
  EXPECT_EQ(bytes.held(), 0u);
}

// What a fetch charges before its reply arrives follows what the recent bodies needed, down as well
// as up, whatever the framing: one large block does not leave every later fetch charged for its
// size (nor for the charge handed out, which a reply without a length is first given room for),
// which would let only a few fetches run at once for good.
TEST(BlockBudget, TheEstimateComesDownAgainAfterALargeBlock) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    FakeChain chain;
    chain.set_compression(false);
    chain.set_chunked(chunked);
    chain.set_default("getBlock", Reply::raw(block_reply(3000)));
    const auto budget = small_budget();
    const auto client = client_on(chain.url(), budget);
    auto held = std::make_shared<Held>();
    run_async(fetch(client, 7, held));
    const std::size_t after_large = budget->estimate();
    held->blocks.clear();
    chain.set_default("getBlock", Reply::raw(block_reply(30)));
    // It stays while it is among the recent blocks.
    for (std::uint64_t slot = 8; slot < 8 + recent_block_count; ++slot) {
      EXPECT_EQ(budget->estimate(), after_large);
      run_async(fetch(client, slot, held));
      held->blocks.clear();
    }
    EXPECT_EQ(held->failed, 0);
    EXPECT_LT(budget->estimate(), after_large / 4) << "after the large one: " << after_large;
  }
}

// Blocks that outgrow the largest one read before their fetch was admitted raise the estimate by
// that growth, so that fewer fetches are out on a figure the blocks ahead are past; once the blocks
// stop growing, the estimate is what they need again.
TEST(BlockBudget, TheEstimateGrowsWithBlocksThatOutgrowIt) {
  FakeChain chain;
  chain.set_compression(false);
  const auto budget = small_budget();
  const auto client = client_on(chain.url(), budget);
  auto held = std::make_shared<Held>();
  chain.set_default("getBlock", Reply::raw(block_reply(60)));
  run_async(fetch(client, 1, held));
  held->blocks.clear();
  const std::size_t small = budget->estimate();
  chain.set_default("getBlock", Reply::raw(block_reply(240)));
  run_async(fetch(client, 2, held));
  held->blocks.clear();
  const std::size_t grown = budget->estimate();
  // The larger block needed about four times the small one; the estimate is its need grown by that.
  EXPECT_GT(grown, 8 * small) << small;
  for (std::uint64_t slot = 3; slot < 3 + recent_block_count; ++slot) {
    run_async(fetch(client, slot, held));
    held->blocks.clear();
  }
  EXPECT_EQ(held->failed, 0);
  EXPECT_LT(budget->estimate(), grown / 2) << "grown: " << grown;
  EXPECT_GT(budget->estimate(), 2 * small);
}

// The first fetches are admitted on a guess, which is no measure of growth: a first block larger
// than the guess leaves the estimate at what it needed (its body as the pool holds it and its
// block's storage), not grown by how far it outgrew the guess.
TEST(BlockBudget, TheFirstBlockTeachesNoGrowth) {
  FakeChain chain;
  chain.set_compression(false);
  const std::string reply = block_reply(600);  // about 2 MB
  chain.set_default("getBlock", Reply::raw(reply));
  const auto budget = std::make_shared<BlockBudget>(BlockBudget::Sizes{.bytes = std::size_t{64} << 20});
  const std::size_t guess = budget->estimate();
  const auto client = client_on(chain.url(), budget);
  auto block = run_async(client.get_block_with_config(7, block_config()));
  ASSERT_TRUE(block.has_value()) << block.error().debug();
  ASSERT_TRUE(block->storage);
  const std::size_t needed =
      korbal::sdk::BlockMemory::buffer_size(reply.size() + korbal::sdk::block_text_padding) +
      block->storage->reserved_bytes();
  ASSERT_GT(needed, 2 * guess);
  EXPECT_EQ(budget->estimate(), needed) << "first guess " << guess;
}

// A block that comes compressed is the block that comes plain; a compressed bomb is refused at the
// getBlock cap however it is framed, without its decoded bytes ever being held.
TEST(BlockBudget, ACompressedBlockIsTheSameBlockAndABombIsRefusedAtItsCap) {
  using korbal::testing::HttpCoding;
  const std::string reply = block_reply(300);
  FakeChain chain;
  chain.set_compression(false);
  const auto budget = small_budget();
  const auto client = client_on(chain.url(), budget);
  chain.push("getBlock", Reply::raw(reply));
  auto plain = run_async(client.get_block_with_config(7, block_config()));
  ASSERT_TRUE(plain.has_value());
  for (HttpCoding coding : {HttpCoding::Gzip, HttpCoding::Deflate}) {
    const std::string name(korbal::testing::coding_name(coding));
    chain.push("getBlock",
               Reply::raw(korbal::testing::compress(coding, reply)).with_header("Content-Encoding", name));
    auto decoded = run_async(client.get_block_with_config(7, block_config()));
    ASSERT_TRUE(decoded.has_value()) << name << ": " << decoded.error().debug();
    EXPECT_EQ(*decoded, *plain) << name;
  }

  // 160 MiB of spaces, past the 128 MiB cap: a few hundred kilobytes on the wire.
  const std::string mebibyte(1 << 20, ' ');
  std::string gzip_bomb = korbal::testing::compress(HttpCoding::Gzip, mebibyte, 160);
  std::string lying_bomb = gzip_bomb;
  lying_bomb.replace(lying_bomb.size() - 4, 4, std::string("\x00\x10\0\0", 4));  // says 4 KiB
  struct Case {
    const char* name;
    std::string body;
    const char* coding;
    const char* failure;
  };
  const Case cases[] = {
      {"gzip", gzip_bomb, "gzip", "larger than the limit of 134217728 bytes once decoded"},
      {"deflate", korbal::testing::compress(HttpCoding::Deflate, mebibyte, 160), "deflate",
       "larger than the limit of 134217728 bytes once decoded"},
      {"gzip whose trailer lies", lying_bomb, "gzip",
       "larger than the limit of 134217728 bytes once decoded"},
  };
  const korbal::ByteBudget& bytes = budget->bytes();
  for (const auto& c : cases) {
    reset_peaks(*budget);
    chain.push("getBlock", Reply::raw(c.body).with_header("Content-Encoding", c.coding));
    auto r = run_async(client.get_block_with_config(7, block_config()));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().debug().find(c.failure), std::string::npos) << c.name << ": " << r.error().debug();
    EXPECT_LT(bytes.peak(), budget_bytes) << c.name;  // nothing near the 160 MiB it decodes to
    EXPECT_LE(korbal::sdk::BlockMemory::shared().stats().in_use_peak, bytes.peak()) << c.name;
  }
  plain = {};
  EXPECT_EQ(bytes.held(), 0u);
}

}  // namespace
}  // namespace korbal_rpc_client
