#include "pipeline/retry_lane.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korbal::indexer {
namespace {

using namespace std::chrono_literals;
using Clock = RetryLane::Clock;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

RetryLaneSettings pauses(std::chrono::milliseconds first, std::chrono::milliseconds ceiling) {
  RetryLaneSettings s;
  s.first_pause = first;
  s.ceiling = ceiling;
  return s;
}

// Each slot waits out pauses of its own, growing to the ceiling, and is said once per run.
TEST(RetryLane, EachSlotWaitsItsOwnGrowingPauseAndIsSaidOnce) {
  RetryLane lane(pauses(10s, 40s));
  EXPECT_TRUE(lane.set_aside(7, SetAsideCause::Fetch, "refused"));
  const auto t0 = Clock::now();
  EXPECT_EQ(lane.take_due(t0), std::nullopt);
  // 10 s, then 20 s, then 40 s, and 40 s again.
  for (auto pause : {10s, 20s, 40s, 40s}) {
    const auto due = Clock::now() + pause;
    EXPECT_EQ(lane.take_due(due - 5s), std::nullopt);
    EXPECT_EQ(lane.take_due(due + 5s), 7u);
    EXPECT_EQ(lane.take_due(due + 5s), std::nullopt);  // taken out while it is fetched
    lane.fetch_failed(7, "still refused");
  }
  // Back from the window and set aside again: not a new slot, so no second WARN.
  EXPECT_FALSE(lane.set_aside(7, SetAsideCause::Fetch, "refused"));
  lane.finished(7);
  EXPECT_EQ(lane.waiting(), std::nullopt);
  EXPECT_TRUE(lane.set_aside(7, SetAsideCause::Work, "threw"));
}

// A refused slot that is served sends the other refused slots back to the window at once; a slot
// set aside for its work waits for its own pause.
TEST(RetryLane, ARefusedSlotServedHandsTheOtherRefusedOnesToTheWindow) {
  RetryLane lane(pauses(1s, 30s));
  lane.hand_to_window({1, 2});
  for (std::uint64_t slot : {10, 11, 12}) lane.set_aside(slot, SetAsideCause::Fetch, "refused");
  lane.set_aside(20, SetAsideCause::Work, "threw");
  const auto later = Clock::now() + 2s;
  EXPECT_EQ(lane.take_due(later), 10u);
  lane.fetched(10);
  EXPECT_THAT(lane.take_for_window(), ElementsAre(1u, 2u, 11u, 12u));
  EXPECT_THAT(lane.take_for_window(), ElementsAre());
  EXPECT_EQ(lane.take_due(later), 20u);
  // The work slot's fetch succeeding says nothing about the endpoints.
  lane.set_aside(13, SetAsideCause::Fetch, "refused");
  lane.fetched(20);
  EXPECT_THAT(lane.take_for_window(), ElementsAre());
  auto waiting = lane.waiting();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->count, 1u);
  EXPECT_EQ(waiting->oldest, 13u);
}

// After a slot stepped aside from the window, the next window success lets the refused slot due
// first go before its pause is over, once; a success without a step-aside before it does not.
TEST(RetryLane, AWindowSuccessAfterAStepAsideProbesTheLaneOnce) {
  RetryLane lane(pauses(30s, 30s));
  lane.set_aside(5, SetAsideCause::Work, "threw");
  lane.set_aside(6, SetAsideCause::Fetch, "refused");
  lane.set_aside(7, SetAsideCause::Fetch, "refused");
  const auto now = Clock::now();
  EXPECT_EQ(lane.take_due(now), std::nullopt);
  lane.window_fetched();
  EXPECT_EQ(lane.take_due(now), 6u);
  EXPECT_EQ(lane.take_due(now), std::nullopt);
  lane.window_fetched();  // no step-aside since the last probe
  EXPECT_EQ(lane.take_due(now), std::nullopt);
  lane.fetch_failed(6, "refused");
  const auto first = lane.take_due(now + 31s), second = lane.take_due(now + 31s);
  ASSERT_TRUE(first && second);
  EXPECT_THAT((std::vector<std::uint64_t>{*first, *second}), UnorderedElementsAre(5u, 7u));
}

}  // namespace
}  // namespace korbal::indexer
