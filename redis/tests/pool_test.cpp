// The pool against the shared test server: it connects to nobody when built, reuses connections,
// checks only those idle for a while, drops one that the server killed, loses no slot to a
// cancelled waiter, and takes a slow command for that command's failure alone.

#include "korbal_redis/pool.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "korbal_test/eventually.hpp"
#include "korbal_test/log_capture.hpp"
#include "korbal_test/ports.hpp"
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

// The last command the server ran on a connection, from its CLIENT LIST line.
std::string last_command(const std::string& listed) {
  const auto at = listed.find(" cmd=");
  if (at == std::string::npos) return "not listed: " + listed;
  return listed.substr(at + 5, listed.find(' ', at + 5) - at - 5);
}

// Each way of handing out an idle connection: checked with PING whatever its idle time, or only
// after a while (a connection given back a moment ago goes out as it is).
struct CheckCase {
  const char* name;
  std::chrono::milliseconds check_idle_after;
  std::string check_seen;  // the last command the server saw when the connection was handed out
};
const CheckCase check_cases[] = {{"checked every time", 0ms, "ping"},
                                 {"checked after a while", PoolOptions{}.check_idle_after, "client|id"}};

// A pool of one connection with the case's check, its connection opened: the server's id of it.
std::pair<Result<Pool>, std::string> opened_pool(const CheckCase& tc) {
  auto pool =
      Pool::create(korbal::testing::redis_url() + "10",
                   PoolOptions{.max_size = 1, .timeouts = {}, .check_idle_after = tc.check_idle_after});
  std::string id = pool ? client_id(*pool) : "error: " + pool.error().message();
  return {std::move(pool), std::move(id)};
}

TEST(RedisPool, ReusesAConnectionAndDropsOneTheServerKilled) {
  auto admin = testing::open(korbal::testing::redis_url());
  ASSERT_TRUE(admin.has_value());
  for (const auto& tc : check_cases) {
    SCOPED_TRACE(tc.name);
    auto [pool, first] = opened_pool(tc);
    ASSERT_FALSE(first.starts_with("error")) << first;
    EXPECT_EQ(client_id(*pool), first);
    EXPECT_EQ(pool->open_count(), 1u);

    EXPECT_EQ(text_of(run(**admin, {"CLIENT", "KILL", "ID", first})), "1");

    // The idle connection is seen closed (by its check, or by the close that arrived on it), is
    // dropped, and a new one takes its slot.
    const std::string second = client_id(*pool);
    ASSERT_FALSE(second.starts_with("error")) << second;
    EXPECT_NE(second, first);
    EXPECT_EQ(pool->open_count(), 1u);
  }
}

TEST(RedisPool, AConnectionGivenBackAMomentAgoIsHandedOutWithoutACheck) {
  auto admin = testing::open(korbal::testing::redis_url());
  ASSERT_TRUE(admin.has_value());
  for (const auto& tc : check_cases) {
    SCOPED_TRACE(tc.name);
    auto [pool, id] = opened_pool(tc);
    ASSERT_FALSE(id.starts_with("error")) << id;
    // Taken and held while the server is asked what it last ran on it.
    auto seen = within(
        [](Pool p, Connection& a, std::string i) -> asio::awaitable<std::string> {
          auto c = co_await p.get();
          if (!c) co_return "error: " + c.error().message();
          const auto list = words("CLIENT", "LIST", "ID", i);
          auto listed = co_await a.command(list);
          co_return last_command(text_of(listed));
        }(*pool, **admin, id),
        5s);
    EXPECT_EQ(seen.value_or("timed out"), tc.check_seen);
  }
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

// A slow server is not a down one: a command that ends at its deadline fails alone, its
// connection dropped, and the next get is served as usual.
TEST(RedisPool, ACommandThatTimesOutFailsItselfAlone) {
  auto pool =
      Pool::create(korbal::testing::redis_url(), PoolOptions{.max_size = 2, .timeouts = {5000ms, 300ms}});
  ASSERT_TRUE(pool.has_value());
  auto outcome = within(
      [](Pool p) -> asio::awaitable<std::string> {
        std::string seen;
        {
          auto c = co_await p.get();
          if (!c) co_return "error: " + c.error().message();
          const auto blocked = words("BLPOP", "korbal-pool-test-never-filled", "5");
          seen = text_of(co_await (*c)->command(blocked));
        }
        auto again = co_await p.get();
        if (!again) co_return seen + " | error: " + again.error().message();
        const auto ping = words("PING");
        auto pong = co_await (*again)->command(ping);
        co_return seen + " | " + text_of(pong);
      }(*pool),
      10s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->starts_with("error: BLPOP timed out after 300 ms")) << *outcome;
  EXPECT_TRUE(outcome->ends_with(" | PONG")) << *outcome;
}

}  // namespace
}  // namespace korbal::redis

namespace korbal::redis {
namespace {

// A server that accepts every connection, counts it and never sends a byte: a TLS handshake with
// it never completes.
class MuteServer {
 public:
  MuteServer() {
    thread_ = std::thread([this] {
      while (!stop_) {
        const int c = listener_.accept(50);
        if (c < 0) continue;
        accepted_.push_back(c);
        ++count_;
      }
    });
  }
  ~MuteServer() {
    stop_ = true;
    thread_.join();
    for (int c : accepted_) ::close(c);
  }
  std::string address() const { return listener_.address(); }
  int accepted() const { return count_; }

 private:
  korbal::testing::LoopbackListener listener_{64};
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::vector<int> accepted_;
  std::thread thread_;
};

std::string get_outcome(const Pool& pool) {
  auto outcome = within(
      [](Pool p) -> asio::awaitable<std::string> {
        auto c = co_await p.get();
        co_return c ? "connected" : c.error().message();
      }(pool),
      20s);
  return outcome.value_or("timed out");
}

// A dial that ends at its deadline is remembered: gets fail with its error at once, without
// dialing, until the pause has passed; then a get dials again.
TEST(RedisPool, AnUnreachableServerFailsGetsAtOnceUntilThePauseHasPassed) {
  MuteServer mute;
  auto pool = Pool::create("rediss://" + mute.address(),
                           PoolOptions{.max_size = 2, .timeouts = {300ms, 300ms}, .retry_pause = 3000ms});
  ASSERT_TRUE(pool.has_value());
  const std::string timed_out = "connecting timed out after 300 ms (" + mute.address() + ")";
  EXPECT_EQ(get_outcome(*pool), timed_out);
  const auto failed_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(korbal::testing::eventually([&] { return mute.accepted() == 1; }, 5s));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get_outcome(*pool), timed_out);
  EXPECT_EQ(mute.accepted(), 1);
  EXPECT_EQ(pool->open_count(), 0u);

  std::this_thread::sleep_until(failed_at + 3500ms);
  EXPECT_EQ(get_outcome(*pool), timed_out);
  EXPECT_TRUE(korbal::testing::eventually([&] { return mute.accepted() == 2; }, 5s));
}

// A dial that cannot be started in the background (here: the pool serves an executor of no
// runtime) leaves the outage as it was, not marked as dialing for good: every get after a pause
// tries to start one again, and each fails with the outage's error.
TEST(RedisPool, ADialThatCannotStartIsTriedAgainAfterThePause) {
  auto pool = Pool::create("redis://127.0.0.1:" + std::to_string(testing::free_port()) + "/",
                           PoolOptions{.max_size = 1, .timeouts = {}, .retry_pause = 100ms});
  ASSERT_TRUE(pool.has_value());
  korbal::testing::LogCapture log("korbal_redis");
  asio::io_context plain;
  auto gets = [](Pool p) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 3; ++i) {
      auto c = co_await p.get();
      seen.push_back(c ? "connected" : c.error().message());
      pause.expires_after(200ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return seen;
  };
  auto done = asio::co_spawn(plain, gets(*pool), asio::use_future);
  plain.run_for(10s);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  const auto seen = done.get();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].starts_with("could not connect to 127.0.0.1:")) << seen[0];
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2], seen[0]);
  std::size_t not_started = 0;
  for (const auto& line : log.lines())
    not_started += line.find("Could not start a dial") != std::string::npos;
  EXPECT_EQ(not_started, 2u);
}

}  // namespace
}  // namespace korbal::redis
