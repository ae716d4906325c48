// Waiters are served in arrival order, and no permit is lost to a waiter that gives up.

#include "korbal_base/fair_semaphore.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "korbal_test/within.hpp"

namespace korbal {
namespace {

using namespace std::chrono_literals;
using testing::before;
using testing::within;

TEST(FairSemaphore, ServesWaitersInArrivalOrder) {
  FairSemaphore sem(1);
  auto order = within(
      [](FairSemaphore s) -> asio::awaitable<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        auto first = co_await s.acquire();
        auto served = std::make_shared<std::vector<int>>();
        auto mutex = std::make_shared<std::mutex>();
        auto waiter = [](FairSemaphore s, int n, std::shared_ptr<std::vector<int>> out,
                         std::shared_ptr<std::mutex> m) -> asio::awaitable<void> {
          auto p = co_await s.acquire();
          std::lock_guard lock(*m);
          if (p) out->push_back(n);
        };
        for (int n = 1; n <= 3; ++n) {
          asio::co_spawn(ex, waiter(s, n, served, mutex), asio::detached);
          // Each waiter is queued before the next one starts.
          asio::steady_timer pause(ex, 20ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
        first.reset();
        asio::steady_timer settle(ex, 100ms);
        co_await settle.async_wait(asio::use_awaitable);
        std::lock_guard lock(*mutex);
        co_return *served;
      }(sem),
      5s);
  EXPECT_EQ(order.value_or(std::vector<int>{}), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(FairSemaphore, TryAcquireTakesOnlyAFreePermitAndNeverQueues) {
  FairSemaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(sem.try_acquire().has_value());
  // A waiter queued behind the holder gets the permit when it is given back; a try meanwhile does not.
  boost::asio::io_context io;
  bool served = false;
  boost::asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto p = co_await sem.acquire();
        served = p.has_value();
        EXPECT_FALSE(sem.try_acquire().has_value());
      },
      boost::asio::detached);
  io.run_one();
  held.reset();
  io.run();
  EXPECT_TRUE(served);
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_TRUE(sem.try_acquire().has_value());
  EXPECT_EQ(sem.available(), 1u);
}

TEST(FairSemaphore, AWaiterThatGivesUpTakesNoPermit) {
  FairSemaphore sem(1);
  auto outcome = within(
      [](FairSemaphore s) -> asio::awaitable<std::string> {
        auto held = co_await s.acquire();
        auto gave_up = co_await before(s.acquire(), 50ms);
        if (gave_up) co_return "got a permit";
        held.reset();
        auto again = co_await before(s.acquire(), 1s);
        if (!again || !*again) co_return "the permit was lost";
        co_return "ok";
      }(sem),
      5s);
  EXPECT_EQ(outcome.value_or("timed out"), "ok");
  EXPECT_EQ(sem.available(), 1u);
}

TEST(FairSemaphore, ACancellationRightAfterTheGrantPassesThePermitOn) {
  // The holder's permit goes to the waiter and the waiter is cancelled in the same handler, before
  // it could run: the permit must come back all the same. One thread, so the order is fixed.
  asio::io_context context;
  FairSemaphore sem(1);
  auto held = std::make_shared<std::optional<FairSemaphore::Permit>>();
  asio::cancellation_signal cancel;
  bool waiter_done = false;
  bool waiter_got_permit = true;
  asio::co_spawn(
      context,
      [](FairSemaphore s, std::shared_ptr<std::optional<FairSemaphore::Permit>> h) -> asio::awaitable<void> {
        *h = co_await s.acquire();
      }(sem, held),
      asio::detached);
  context.run_for(1s);
  context.restart();
  ASSERT_TRUE(held->has_value());
  asio::co_spawn(context, sem.acquire(),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr, std::optional<FairSemaphore::Permit> p) {
                       waiter_done = true;
                       waiter_got_permit = p.has_value();
                     }));
  context.poll();  // the waiter is queued
  EXPECT_EQ(sem.available(), 0u);
  asio::post(context, [&] {
    held->reset();
    cancel.emit(asio::cancellation_type::terminal);
  });
  context.run_for(1s);
  EXPECT_TRUE(waiter_done);
  (void)waiter_got_permit;
  EXPECT_EQ(sem.available(), 1u);
}

TEST(FairSemaphore, AWaiterWhoseCoroutineIsDestroyedLeavesTheQueue) {
  FairSemaphore sem(1);
  auto held = std::make_optional(within(sem.acquire(), 1s));
  ASSERT_TRUE(held->has_value() && held->value().has_value());
  {
    asio::io_context context;
    asio::co_spawn(context, sem.acquire(), asio::detached);
    context.poll();  // queued; the context then goes away with the waiting coroutine
  }
  held.reset();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(FairSemaphore, UnitsAreServedInOrderAndAWaiterThatLeavesLetsTheNextOnesIn) {
  // One thread, so that the order is fixed. Ten units: 6 held, then waiters for 8 (at the front),
  // 2 and 20 (more than the whole: served alone, once every unit is free).
  asio::io_context context;
  FairSemaphore sem(10);
  auto held = sem.try_acquire(6);
  ASSERT_TRUE(held && held->units() == 6);
  std::vector<std::string> served;
  asio::cancellation_signal cancel_big;
  std::optional<FairSemaphore::Permit> two, whole;
  asio::co_spawn(context, sem.acquire(8),
                 asio::bind_cancellation_slot(
                     cancel_big.slot(), [&](std::exception_ptr, std::optional<FairSemaphore::Permit> p) {
                       served.push_back(p ? "8" : "8 gave up");
                     }));
  asio::co_spawn(context, sem.acquire(2), [&](std::exception_ptr, std::optional<FairSemaphore::Permit> p) {
    served.push_back("2");
    two = std::move(p);
  });
  asio::co_spawn(context, sem.acquire(20), [&](std::exception_ptr, std::optional<FairSemaphore::Permit> p) {
    served.push_back("whole");
    whole = std::move(p);
  });
  context.poll();
  // Four units are free, but the waiter for 8 is first: nobody passes it, not even a try or a grow.
  EXPECT_TRUE(served.empty());
  EXPECT_FALSE(sem.try_acquire(1).has_value());
  EXPECT_FALSE(held->try_grow(1));
  cancel_big.emit(asio::cancellation_type::terminal);
  context.poll();
  std::sort(served.begin(), served.end());
  EXPECT_EQ(served, (std::vector<std::string>{"2", "8 gave up"}));
  ASSERT_TRUE(two.has_value());
  held->shrink(5);  // 1 + 2 held
  context.poll();
  EXPECT_EQ(served.size(), 2u);
  held.reset();
  two.reset();
  context.poll();
  ASSERT_EQ(served.size(), 3u);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->units(), 20u);
  EXPECT_EQ(sem.available(), 0u);
  EXPECT_EQ(sem.overdrawn(), 10u);
  EXPECT_FALSE(whole->try_grow(1));  // it holds every unit already
  whole.reset();
  EXPECT_EQ(sem.available(), 10u);
  EXPECT_EQ(sem.overdrawn(), 0u);
}

// A permit grown past the capacity takes its units at once; nobody new is served, not even a
// small request, until what is held is back within the capacity.
TEST(FairSemaphore, APermitGrownPastTheCapacityHoldsNewcomersBackUntilItShrinks) {
  asio::io_context context;
  FairSemaphore sem(10);
  auto grown = sem.try_acquire(4);
  ASSERT_TRUE(grown.has_value());
  grown->grow(12);
  EXPECT_EQ(grown->units(), 16u);
  EXPECT_EQ(sem.overdrawn(), 6u);
  std::optional<FairSemaphore::Permit> next;
  asio::co_spawn(context, sem.acquire(1),
                 [&](std::exception_ptr, std::optional<FairSemaphore::Permit> p) { next = std::move(p); });
  context.poll();
  EXPECT_FALSE(next.has_value());
  grown->shrink(6);  // back at the capacity: still nothing free
  context.poll();
  EXPECT_FALSE(next.has_value());
  EXPECT_EQ(sem.overdrawn(), 0u);
  grown->shrink(1);
  context.poll();
  EXPECT_TRUE(next.has_value());
}

}  // namespace
}  // namespace korbal
