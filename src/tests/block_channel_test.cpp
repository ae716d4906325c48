#include "pipeline/block_channel.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "korbal_base/runtime.hpp"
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

TEST(BlockChannel, SendsAreRefusedOnceTheReceiverIsGoneAndMoveAssignmentClosesTheOldChannel) {
  auto executor = testing::test_runtime().executor();
  auto [first_sender, first_receiver] = make_block_channel(executor, 1);
  auto [second_sender, second_receiver] = make_block_channel(executor, 1);
  auto fill = [](BlockSender s) -> asio::awaitable<bool> { co_return co_await s.send(item(1)); };
  EXPECT_TRUE(run_async(fill(first_sender)));  // the first channel is full now

  // Taking the second channel's end closes the first: a send on it no longer waits, and says
  // that its pair was dropped.
  first_receiver = std::move(second_receiver);
  auto send_twice = [](BlockSender s) -> asio::awaitable<std::pair<bool, bool>> {
    const bool second = co_await s.send(item(2));
    const bool third = co_await s.send(item(3));
    co_return std::pair{second, third};
  };
  EXPECT_EQ(run_async(send_twice(first_sender), std::chrono::seconds(10)), std::pair(false, false));

  // The moved-to end receives from the second channel.
  EXPECT_TRUE(run_async(fill(second_sender)));
  auto received = run_async(first_receiver.receive());
  ASSERT_TRUE(received);
  EXPECT_EQ(received->first, 1u);
}

TEST(BlockChannel, APermitIsHeldUntilItsPairIsTakenAndAnUnusedOneComesBack) {
  auto [sender, receiver] = make_block_channel(testing::test_runtime().executor(), 2);
  auto first = run_async(sender.reserve());
  auto second = run_async(sender.reserve());
  ASSERT_TRUE(first && second);
  // Every permit is taken: a third waits until one is free.
  auto third = asio::co_spawn(testing::test_runtime().executor(), sender.reserve(), asio::use_future);
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  second.reset();  // given up unused
  ASSERT_EQ(third.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto held = third.get();
  ASSERT_TRUE(held);
  EXPECT_TRUE(sender.send(std::move(*first), item(7)));
  EXPECT_TRUE(sender.send(std::move(*held), item(8)));
  // The permits come back only as the pairs are taken.
  auto fourth = asio::co_spawn(testing::test_runtime().executor(), sender.reserve(), asio::use_future);
  EXPECT_EQ(fourth.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(run_async(receiver.receive())->first, 7u);
  ASSERT_EQ(fourth.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(fourth.get());
  EXPECT_EQ(run_async(receiver.receive())->first, 8u);
}

TEST(BlockChannel, ACancelledReceiveLeavesNoSenderWaitingForRoom) {
  auto strand = asio::make_strand(testing::test_runtime().executor());
  auto [sender, receiver] = make_block_channel(strand, 1);
  auto taken = run_async(sender.reserve());  // the only permit
  ASSERT_TRUE(taken);
  asio::cancellation_signal stop;
  auto receiving =
      asio::co_spawn(strand, receiver.receive(), asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(receiving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(receiving.get(), std::nullopt);
  // Without the receiver nobody would give a permit back: a reserve ends at once, without one.
  auto waiting = asio::co_spawn(strand, sender.reserve(), asio::use_future);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

// A receive still waiting when its end is destroyed ends with none, on the channel's state that
// it holds itself: it uses nothing of the end, whose storage here the end of another channel
// takes before the receive resumes, and which must stay open.
TEST(BlockChannel, AReceiveLeftWaitingWhenItsEndIsDestroyedUsesNothingOfTheEnd) {
  auto strand = asio::make_strand(testing::test_runtime().executor());
  auto [first_sender, first_receiver] = make_block_channel(strand, 1);
  auto [second_sender, second_receiver] = make_block_channel(strand, 1);
  std::optional<BlockReceiver> end(std::move(first_receiver));
  auto receiving = asio::co_spawn(strand, end->receive(), asio::use_future);
  // Holds the strand once the receive waits, so that it resumes only after the end is replaced.
  std::promise<void> waiting, replaced;
  auto waited = waiting.get_future();
  auto go_on = replaced.get_future();
  asio::post(strand, [&] {
    waiting.set_value();
    go_on.wait();
  });
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  end.reset();                              // closes the first channel, which ends the receive's wait
  { auto gone = std::move(first_sender); }  // now the receive alone holds the first channel
  end.emplace(std::move(second_receiver));
  replaced.set_value();
  ASSERT_EQ(receiving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(receiving.get(), std::nullopt);
  EXPECT_FALSE(second_sender.closed());
  EXPECT_TRUE(run_async(second_sender.send(item(7))));
  auto received = run_async(end->receive());
  ASSERT_TRUE(received);
  EXPECT_EQ(received->first, 7u);
}

}  // namespace
}  // namespace korbal::indexer
