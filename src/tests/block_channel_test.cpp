#include "korbal_indexer/block_channel.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "korbal_test/async.hpp"

namespace korbal::indexer {
namespace {

using korbal::testing::run_async;

BlockItem item(std::uint64_t slot) {
  return {slot, sdk::UiConfirmedBlock{}};
}

asio::awaitable<std::vector<std::uint64_t>> receive_all(BlockReceiver& receiver) {
  std::vector<std::uint64_t> slots;
  for (;;) {
    auto next = co_await receiver.receive();
    if (!next) break;
    slots.push_back(next->first);
  }
  co_return slots;
}

TEST(BlockChannel, KeepsOrderAndEndsAfterTheLastSender) {
  auto [sender, receiver] = make_block_channel(testing::test_runtime().executor(), 8);
  std::optional<BlockSender> copy(sender);
  auto send = [](BlockSender s, std::uint64_t from) -> asio::awaitable<void> {
    for (std::uint64_t slot = from; slot < from + 3; ++slot) co_await s.send(item(slot));
  };
  run_async(send(sender, 10));
  run_async(send(*copy, 20));
  { auto gone = std::move(sender); }
  copy.reset();  // the last sending end
  EXPECT_EQ(run_async(receive_all(receiver)), (std::vector<std::uint64_t>{10, 11, 12, 20, 21, 22}));
  // Past the end, receiving ends at once again.
  EXPECT_EQ(run_async(receiver.receive()), std::nullopt);
}

TEST(BlockChannel, SendsAreDroppedOnceTheReceiverIsGoneAndMoveAssignmentClosesTheOldChannel) {
  auto executor = testing::test_runtime().executor();
  auto [first_sender, first_receiver] = make_block_channel(executor, 1);
  auto [second_sender, second_receiver] = make_block_channel(executor, 1);
  auto fill = [](BlockSender s) -> asio::awaitable<void> { co_await s.send(item(1)); };
  run_async(fill(first_sender));  // the first channel is full now

  // Taking the second channel's end closes the first: a send on it no longer waits.
  first_receiver = std::move(second_receiver);
  auto send_twice = [](BlockSender s) -> asio::awaitable<bool> {
    co_await s.send(item(2));
    co_await s.send(item(3));
    co_return true;
  };
  EXPECT_TRUE(run_async(send_twice(first_sender), std::chrono::seconds(10)));

  // The moved-to end receives from the second channel.
  run_async(fill(second_sender));
  auto received = run_async(first_receiver.receive());
  ASSERT_TRUE(received);
  EXPECT_EQ(received->first, 1u);
}

}  // namespace
}  // namespace korbal::indexer
