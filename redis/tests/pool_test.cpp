// The pool against the shared test server: it connects to nobody when built, reuses connections,
// drops one that the server killed, and loses no slot to a cancelled waiter.

#include "korbal_redis/pool.hpp"

#include <gtest/gtest.h>

#include <thread>
#include "korbal_test/services.hpp"

#include "redis_server.hpp"
#include "run.hpp"

namespace korbal::redis {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::text_of;
using testing::within;

// The server's id of a pooled connection, taken and given back at once.
std::string client_id(const Pool& pool) {
  auto id = within(
      [](Pool p) -> asio::awaitable<std::string> {
        auto c = co_await p.get();
        if (!c) co_return "error: " + c.error().message();
        const auto id = words("CLIENT", "ID");
        auto r = co_await (*c)->command(id);
        co_return text_of(r);
      }(pool),
      5s);
  return id.value_or("timed out");
}

TEST(RedisPool, BuildingChecksTheUrlAndContactsNobody) {
  EXPECT_FALSE(Pool::create("ftp://x").has_value());
  auto nobody = Pool::create("redis://:pw-0451@127.0.0.1:" + std::to_string(testing::free_port()));
  ASSERT_TRUE(nobody.has_value());
  EXPECT_EQ(nobody->open_count(), 0u);
  EXPECT_EQ(nobody->max_size(), 2 * std::max(1u, std::thread::hardware_concurrency()));
  auto id = client_id(*nobody);
  EXPECT_TRUE(id.starts_with("error: could not connect to 127.0.0.1:")) << id;
  EXPECT_EQ(id.find("0451"), std::string::npos);
  EXPECT_EQ(nobody->open_count(), 0u);
}

TEST(RedisPool, ReusesAConnectionAndDropsOneTheServerKilled) {
  auto pool = Pool::create(korbal::testing::redis_url() + "10", PoolOptions{.max_size = 1, .timeouts = {}});
  ASSERT_TRUE(pool.has_value());
  const std::string first = client_id(*pool);
  ASSERT_FALSE(first.starts_with("error")) << first;
  EXPECT_EQ(client_id(*pool), first);
  EXPECT_EQ(pool->open_count(), 1u);

  auto admin = testing::open(korbal::testing::redis_url());
  ASSERT_TRUE(admin.has_value());
  EXPECT_EQ(text_of(run(**admin, {"CLIENT", "KILL", "ID", first})), "1");

  // The idle connection fails its PING, is dropped, and a new one takes its slot.
  const std::string second = client_id(*pool);
  ASSERT_FALSE(second.starts_with("error")) << second;
  EXPECT_NE(second, first);
  EXPECT_EQ(pool->open_count(), 1u);
}

TEST(RedisPool, ACancelledWaiterKeepsNoSlot) {
  auto pool = Pool::create(korbal::testing::redis_url() + "10", PoolOptions{.max_size = 1, .timeouts = {}});
  ASSERT_TRUE(pool.has_value());
  auto outcome = within(
      [](Pool p) -> asio::awaitable<std::string> {
        {
          auto held = co_await p.get();
          if (!held) co_return "error: " + held.error().message();
          // A second caller waits for the only connection and gives up.
          auto gave_up = co_await testing::before(p.get(), 100ms);
          if (gave_up) co_return "the second caller got a connection";
        }
        // The slot came back: the next caller gets the connection at once.
        auto again = co_await testing::before(p.get(), 2s);
        if (!again) co_return "the slot was lost";
        if (!*again) co_return "error: " + again->error().message();
        const auto ping = words("PING");
        auto pong = co_await (**again)->command(ping);
        co_return text_of(pong);
      }(*pool),
      5s);
  EXPECT_EQ(outcome.value_or("timed out"), "PONG");
}

}  // namespace
}  // namespace korbal::redis
