// A runtime is built and destroyed with work of every kind in flight: HTTP transfers waiting on a
// server that never answers, blocking work, compute work and timers. Shutting down must cancel
// and end all of it, and nothing may run against a destroyed runtime (run under
// AddressSanitizer to see it).

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>

#include "korbal_base/runtime.hpp"
#include "korbal_base/task.hpp"
#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_rpc_client/http_sender.hpp"

namespace korbal_rpc_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using korbal::testing::FakeChain;
using korbal::testing::Reply;
using korbal_rpc_client_api::RpcMethod;

TEST(RuntimeLifecycle, BuiltAndDestroyedManyTimesWithWorkInFlight) {
  FakeChain chain;
  chain.set_default("getSlot", Reply::stall());
  std::atomic<int> calls_ended{0};
  for (int round = 0; round < 100; ++round) {
    const std::size_t requests_before = chain.request_count();
    {
      korbal::Runtime rt(2, 2);
      auto sender = std::make_shared<HttpSender>(HttpSender::new_with_timeout(chain.url(), 30s));
      for (int i = 0; i < 3; ++i) {
        auto call = [](std::shared_ptr<HttpSender> s, std::atomic<int>& ended) -> asio::awaitable<void> {
          auto r = co_await s->send(RpcMethod::GetSlot, nullptr);
          (void)r;
          ++ended;
        };
        rt.tasks().spawn("stalled call", call(sender, calls_ended));
      }
      sender.reset();  // the calls own the transport from here on
      auto blocking = []() -> asio::awaitable<void> {
        co_await korbal::run_blocking([] { std::this_thread::sleep_for(2ms); });
        co_await korbal::run_compute([] { std::this_thread::sleep_for(2ms); });
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        co_await timer.async_wait(asio::use_awaitable);
      };
      for (int i = 0; i < 3; ++i) rt.tasks().spawn("blocking and compute work", blocking());
      ASSERT_TRUE(chain.wait_for_requests(requests_before + 3, 10s)) << "round " << round;
      rt.shutdown();
      EXPECT_EQ(rt.tasks().size(), 0u) << "round " << round;
    }
  }
  EXPECT_EQ(calls_ended.load(), 300);
}

TEST(RuntimeLifecycle, TheComputeArenasAskOneTbbForNoMoreWorkersThanItHas) {
  // oneTBB prints a warning on standard error when an arena asks for more workers than the first
  // one settled: the pool's arena is entered first, then a block reply is read in the reads' arena.
  FakeChain chain;
  chain.set_default("getBlock", Reply::result(boost::json::object{{"blockhash", "h"},
                                                                  {"previousBlockhash", "p"},
                                                                  {"parentSlot", 1},
                                                                  {"transactions", boost::json::array{}}}));
  ::testing::internal::CaptureStderr();
  {
    korbal::Runtime rt(2, 2);
    auto work = [] { return 1; };
    EXPECT_EQ(rt.compute_pool().execute(work), 1);
    auto sender = std::make_shared<HttpSender>(HttpSender::new_with_timeout(chain.url(), 30s));
    auto read = [](std::shared_ptr<HttpSender> s) -> asio::awaitable<bool> {
      boost::json::value params = boost::json::array({5});
      auto block = co_await s->send_block(RpcMethod::GetBlock, std::move(params));
      co_return block.has_value();
    };
    auto done = asio::co_spawn(rt.executor(), read(sender), asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    rt.shutdown();
  }
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.find("TBB Warning"), std::string::npos) << printed;
}

}  // namespace
}  // namespace korbal_rpc_client
