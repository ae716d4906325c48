// A byte budget's charges: taken, resized as bytes come and go, and one larger than the budget
// served alone.

#include "korbal_base/byte_budget.hpp"

#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace korbal {
namespace {

namespace asio = boost::asio;

TEST(ByteBudget, AChargeGrowsOnlyWithFreeBytesAndGivesBackWhatItNoLongerHolds) {
  ByteBudget budget(100);
  auto a = budget.try_acquire(30);
  auto b = budget.try_acquire(50);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->try_resize(50));   // 20 of the 20 free
  EXPECT_FALSE(b->try_resize(51));  // none free: unchanged
  EXPECT_EQ(b->bytes(), 50u);
  EXPECT_TRUE(a->try_resize(10));  // 40 given back
  EXPECT_TRUE(b->try_resize(90));
  EXPECT_EQ(budget.held(), 100u);
  EXPECT_EQ(budget.peak(), 100u);
  a.reset();
  EXPECT_EQ(budget.held(), 90u);
  budget.reset_peak();
  EXPECT_EQ(budget.peak(), 90u);
  b.reset();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_TRUE(budget.try_acquire(100).has_value());
}

TEST(ByteBudget, AChargeLargerThanTheBudgetWaitsForEveryByteAndIsThenServedAlone) {
  asio::io_context context;
  ByteBudget budget(100);
  auto small = budget.try_acquire(10);
  std::optional<ByteBudget::Charge> large;
  asio::co_spawn(context, budget.acquire(150),
                 [&](std::exception_ptr, std::optional<ByteBudget::Charge> c) { large = std::move(c); });
  context.poll();
  EXPECT_FALSE(large.has_value());
  EXPECT_FALSE(budget.try_acquire(1).has_value());  // behind the waiter
  small.reset();
  context.poll();
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->bytes(), 150u);
  EXPECT_TRUE(large->try_resize(400));  // alone: it grows as its bytes come
  EXPECT_EQ(budget.held(), 400u);
  EXPECT_FALSE(budget.try_acquire(1).has_value());
  EXPECT_TRUE(large->try_resize(40));  // back within the budget: the rest is free again
  EXPECT_TRUE(budget.try_acquire(60).has_value());
}

}  // namespace
}  // namespace korbal
