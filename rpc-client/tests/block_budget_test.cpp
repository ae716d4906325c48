// The block budget: fetched blocks and the bodies they are read from stay within it however fast
// the fetches are and however slowly the blocks are freed, a block larger than the whole budget
// is still fetched, alone, and the estimate of a fetch follows the blocks.

#include "korbal_rpc_client/block_budget.hpp"

#include <atomic>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "korbal_base/runtime.hpp"
#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_rpc_client/nonblocking/rpc_client.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/eventually.hpp"
#include "korbal_test_blocks/blocks.hpp"

namespace korbal_rpc_client {
namespace {

namespace asio = boost::asio;
using korbal::testing::FakeChain;
using korbal::testing::Reply;
using korbal::testing::run_async;
using nonblocking::RpcClient;

constexpr std::size_t budget_bytes = std::size_t{8} << 20;
// Every test of this program sees this budget: it is sized before its first use.
const bool budget_sized = (set_block_budget_bytes(budget_bytes), true);

std::string block_reply(std::size_t transactions) {
  korbal::testing::LargeBlockOptions options;
  options.transactions = transactions;
  options.rpc_envelope = true;
  return korbal::testing::make_large_block_json(options);
}

korbal_rpc_client_api::RpcBlockConfig block_config() {
  korbal_rpc_client_api::RpcBlockConfig config;
  config.encoding = korbal::sdk::UiTransactionEncoding::JsonParsed;
  config.transaction_details = korbal::sdk::TransactionDetails::Full;
  config.max_supported_transaction_version = 0;
  return config;
}

// The fetched blocks, held until the consumer frees them.
struct Held {
  std::mutex mutex;
  std::deque<korbal::sdk::UiConfirmedBlock> blocks;
  std::size_t most = 0;
  std::atomic<int> fetched{0};
  std::atomic<int> failed{0};
};

asio::awaitable<void> fetch(const RpcClient& client, std::uint64_t slot, std::shared_ptr<Held> held) {
  auto block = co_await client.get_block_with_config(slot, block_config());
  if (!block) {
    held->failed += 1;
  } else {
    std::lock_guard lock(held->mutex);
    held->blocks.push_back(std::move(*block));
    held->most = std::max(held->most, held->blocks.size());
  }
  held->fetched += 1;
}

TEST(BlockBudget, FastFetchesAndASlowConsumerHoldNoMoreThanTheBudgetAndOneBlock) {
  ASSERT_TRUE(budget_sized);
  FakeChain chain;
  // About 1 MB of reply; its block takes about as much.
  chain.set_default("getBlock", Reply::raw(block_reply(300)));
  RpcClient client(chain.url());
  korbal::ByteBudget& budget = block_budget();
  budget.reset_peak();
  constexpr int fetches = 24;
  auto held = std::make_shared<Held>();
  for (int i = 0; i < fetches; ++i)
    asio::co_spawn(korbal::testing::test_runtime().executor(), fetch(client, 100 + i, held), asio::detached);

  // The consumer frees the oldest block only once every fetch still running waits for the budget:
  // blocks leave memory only when nothing else could go on.
  for (int freed = 0; freed < fetches;) {
    ASSERT_TRUE(korbal::testing::eventually([&] {
      std::lock_guard lock(held->mutex);
      return !held->blocks.empty() && budget.waiting() == static_cast<std::size_t>(fetches - held->fetched);
    })) << freed
        << " freed";
    std::lock_guard lock(held->mutex);
    held->blocks.pop_front();
    ++freed;
  }
  EXPECT_EQ(held->failed, 0);
  // Several blocks were held at once, and the budget held the other fetches back.
  EXPECT_GT(held->most, 1u);
  EXPECT_LT(held->most, static_cast<std::size_t>(fetches));
  EXPECT_LE(budget.peak(), budget.capacity() + expected_block_charge());
  EXPECT_EQ(budget.held(), 0u);
}

TEST(BlockBudget, ABlockLargerThanTheBudgetIsFetchedAlone) {
  ASSERT_TRUE(budget_sized);
  FakeChain chain;
  const std::string reply = block_reply(3000);  // about 10 MB
  ASSERT_GT(reply.size(), budget_bytes);
  chain.set_default("getBlock", Reply::raw(reply));
  RpcClient client(chain.url());
  korbal::ByteBudget& budget = block_budget();
  auto other = budget.try_acquire(1 << 20);  // something else holds a share: the large one waits for it
  ASSERT_TRUE(other.has_value());
  auto held = std::make_shared<Held>();
  asio::co_spawn(korbal::testing::test_runtime().executor(), fetch(client, 7, held), asio::detached);
  ASSERT_TRUE(korbal::testing::eventually([&] { return budget.waiting() > 0; }));
  other.reset();
  ASSERT_TRUE(korbal::testing::eventually([&] { return held->fetched == 1; }));
  ASSERT_EQ(held->failed, 0);
  // The block keeps its charge, more than the whole budget, and nothing else gets a share meanwhile.
  EXPECT_GT(budget.held(), budget.capacity());
  EXPECT_FALSE(budget.try_acquire(1).has_value());
  {
    std::lock_guard lock(held->mutex);
    held->blocks.clear();
  }
  EXPECT_EQ(budget.held(), 0u);
}

// What a fetch charges before its reply arrives follows what the last body needed, down as well as
// up: one large block does not leave every later fetch charged for its size, which would let only
// a few fetches run at once for good.
TEST(BlockBudget, TheEstimateComesDownAgainAfterALargeBlock) {
  ASSERT_TRUE(budget_sized);
  FakeChain chain;
  chain.set_default("getBlock", Reply::raw(block_reply(3000)));
  RpcClient client(chain.url());
  auto held = std::make_shared<Held>();
  run_async(fetch(client, 7, held));
  const std::size_t after_large = expected_block_charge();
  held->blocks.clear();
  chain.set_default("getBlock", Reply::raw(block_reply(30)));
  run_async(fetch(client, 8, held));
  EXPECT_EQ(held->failed, 0);
  EXPECT_LT(expected_block_charge(), after_large / 4) << "after the large one: " << after_large;
}

}  // namespace
}  // namespace korbal_rpc_client
