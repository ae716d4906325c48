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

// Each slot waits out pauses of its own, growing to the ceiling, and is said once per run: a slot
// set aside after another has failed twice starts at the first pause, and the one before it keeps
// its longer one.
TEST(RetryLane, EachSlotWaitsItsOwnGrowingPauseAndIsSaidOnce) {
  RetryLane lane(pauses(10s, 40s));
  EXPECT_TRUE(lane.set_aside(7, SetAsideCause::Fetch, "refused").first);
  EXPECT_EQ(lane.take_due(Clock::now()), std::nullopt);
  // Slot 7 alone: 10 s, then 20 s.
  for (auto pause : {10s, 20s}) {
    const auto due = Clock::now() + pause;
    EXPECT_EQ(lane.take_due(due - 5s), std::nullopt);
    EXPECT_EQ(lane.take_due(due + 5s), 7u);
    EXPECT_EQ(lane.take_due(due + 5s), std::nullopt);  // taken out while it is fetched
    lane.fetch_failed(7, "still refused");
  }
  // Slot 7 now waits 40 s; slot 8, set aside now, waits its own first 10 s, then 20 s, then 40 s.
  EXPECT_TRUE(lane.set_aside(8, SetAsideCause::Fetch, "refused").first);
  const auto t0 = Clock::now();
  EXPECT_EQ(lane.take_due(t0 + 5s), std::nullopt);
  EXPECT_EQ(lane.take_due(t0 + 15s), 8u);
  lane.fetch_failed(8, "still refused");
  EXPECT_EQ(lane.take_due(t0 + 15s), std::nullopt);
  EXPECT_EQ(lane.take_due(t0 + 25s), 8u);
  lane.fetch_failed(8, "still refused");
  EXPECT_EQ(lane.take_due(t0 + 35s), std::nullopt);  // slot 7's 40 s and slot 8's 40 s
  auto waiting = lane.waiting();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->count, 2u);
  EXPECT_EQ(waiting->oldest, 7u);
  const auto first = lane.take_due(t0 + 45s), second = lane.take_due(t0 + 45s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, 7u);
  EXPECT_EQ(*second, 8u);
  // Both at the ceiling now: 40 s again each.
  lane.fetch_failed(7, "still refused");
  lane.fetch_failed(8, "still refused");
  const auto t1 = Clock::now();
  EXPECT_EQ(lane.take_due(t1 + 35s), std::nullopt);
  EXPECT_TRUE(lane.take_due(t1 + 45s).has_value());
  EXPECT_TRUE(lane.take_due(t1 + 45s).has_value());
  // Back from the window and set aside again: not a new slot, so no second WARN.
  EXPECT_FALSE(lane.set_aside(7, SetAsideCause::Fetch, "refused").first);
  lane.finished(7);
  lane.finished(8);
  EXPECT_EQ(lane.waiting(), std::nullopt);
  EXPECT_TRUE(lane.set_aside(7, SetAsideCause::Work, "threw").first);
}

// A slot whose work stops short for the fifth time in the run is stuck: that stop alone is said
// (at ERROR, by the caller), and its pauses double on past the ceiling to the stuck ceiling; a
// slot with fewer stops keeps the ceiling. Once finished, a slot's count starts again.
TEST(RetryLane, ASlotWhoseWorkStoppedShortFiveTimesIsStuckOnceAndItsPausesGrowOn) {
  RetryLaneSettings settings = pauses(10s, 40s);
  settings.stuck_ceiling = 320s;
  RetryLane lane(settings);
  ASSERT_EQ(settings.stuck_after, 5u);
  const std::chrono::seconds expected[] = {10s, 20s, 40s, 40s, 40s, 80s, 160s, 320s, 320s};
  unsigned stop = 0;
  for (auto pause : expected) {
    ++stop;
    const SetAsideNotice notice = lane.set_aside(9, SetAsideCause::Work, "threw");
    EXPECT_EQ(notice.first, stop == 1) << stop;
    EXPECT_EQ(notice.work_stops, stop);
    EXPECT_EQ(notice.stuck, stop == 5) << stop;
    // Slot 10 stops short alongside, four times at most: never stuck, never past the ceiling.
    if (stop <= 4) {
      EXPECT_FALSE(lane.set_aside(10, SetAsideCause::Work, "threw").stuck);
    }
    const auto due = Clock::now() + pause;
    EXPECT_EQ(lane.take_due(due - 5s), std::nullopt) << stop;
    EXPECT_EQ(lane.take_due(due + 5s), 9u) << stop;
    if (stop <= 4) {
      EXPECT_EQ(lane.take_due(due + 5s), 10u) << stop;
    }
  }
  const auto t0 = Clock::now();
  const SetAsideNotice fifth = lane.set_aside(10, SetAsideCause::Work, "threw");
  EXPECT_EQ(fifth.work_stops, 5u);
  EXPECT_TRUE(fifth.stuck);
  lane.finished(10);
  // Its lane fetch refused, the stuck slot keeps its own pace: a probe after a window success
  // passes it by, and a refused slot that is served does not send it to the window.
  lane.fetch_failed(9, "refused");
  lane.set_aside(11, SetAsideCause::Fetch, "refused");  // a step-aside from the window
  EXPECT_EQ(lane.take_due(t0 + 15s), 11u);
  lane.window_fetched();
  EXPECT_EQ(lane.take_due(t0), std::nullopt);
  lane.fetched(11);
  EXPECT_THAT(lane.take_for_window(), ElementsAre());
  lane.finished(11);
  EXPECT_EQ(lane.take_due(t0 + 300s), std::nullopt);
  EXPECT_EQ(lane.take_due(t0 + 330s), 9u);
  lane.finished(9);
  const SetAsideNotice again = lane.set_aside(9, SetAsideCause::Work, "threw");
  EXPECT_TRUE(again.first);
  EXPECT_EQ(again.work_stops, 1u);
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
