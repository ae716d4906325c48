// The window of replies being received at once: a reply keeps its place only while it arrives at
// its pace, so a trickle holds nobody back; however late the replies begin, the requests out stay
// as few as the budget holds floors and what they charge past the budget stays bounded; the
// window widens to its limit and no further. Each test has a budget of its own.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "block_fetches.hpp"
#include "korbal_base/runtime.hpp"
#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_rpc_client/block_budget.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/eventually.hpp"

namespace korbal_rpc_client {
namespace {

namespace asio = boost::asio;
using korbal::testing::FakeChain;
using korbal::testing::Reply;
using korbal::testing::run_async;
using namespace block_fetches;
using std::chrono::milliseconds;

void spawn_fetch(const nonblocking::RpcClient& client, std::uint64_t slot,
                 const std::shared_ptr<Held>& held) {
  asio::co_spawn(korbal::testing::test_runtime().executor(), fetch(client, slot, held), asio::detached);
}

// Whether `condition` holds at every look over `period`.
bool throughout(milliseconds period, const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + period;
  while (std::chrono::steady_clock::now() < end) {
    if (!condition()) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return condition();
}

// On a fresh window of two places, two fetches whose replies arrive as the case says, then a third
// of a small block: a reply at its pace keeps its place and holds the third back; one that trickles
// or stalls gives its place up, so the third goes out and is read while they are still out, and
// takes none back until it is at its pace again.
TEST(ReceiveWindow, AReplyKeepsItsPlaceOnlyWhileItArrivesAtItsPace) {
  const std::string reply = block_reply(150);  // about 500 KB
  struct Case {
    const char* name;
    Reply first;            // the replies of the first two fetches
    const char* resume;     // the gate that sets them going again at their pace, if any
    milliseconds deadline;  // the requests' (a trickle ends at it)
    bool keeps_place;
  };
  const Case cases[] = {
      {"at its pace", Reply::raw(reply).in_pieces(32 << 10, milliseconds(30)), nullptr,
       HttpSender::default_timeout, true},
      {"trickling", Reply::raw(reply).in_pieces(1, milliseconds(50)), nullptr, std::chrono::seconds(4),
       false},
      {"stalled, then at its pace",
       Reply::raw(reply).paused_after(5000, "go").in_pieces(32 << 10, milliseconds(30)), "go",
       HttpSender::default_timeout, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChain chain;
    chain.set_compression(false);
    chain.set_default("getBlock", Reply::raw(block_reply(10)));
    for (std::uint64_t slot = 1; slot <= 2; ++slot) chain.set_default_for("getBlock", slot, Reply(c.first));
    const auto budget = small_budget();
    const auto client = client_on(chain.url(), budget, c.deadline);
    auto held = std::make_shared<Held>();
    held->keep = false;
    spawn_fetch(client, 1, held);
    spawn_fetch(client, 2, held);
    ASSERT_TRUE(chain.wait_for_requests(2, std::chrono::seconds(5)));
    spawn_fetch(client, 3, held);
    if (c.keeps_place) {
      EXPECT_TRUE(throughout(milliseconds(300), [&] { return chain.request_count() == 2; }));
      EXPECT_EQ(budget->receiving(), 2u);
    } else {
      // The third is read first, while the two are still out.
      ASSERT_TRUE(korbal::testing::eventually([&] { return held->fetched > 0; }));
      EXPECT_EQ(held->failed, 0);
      EXPECT_EQ(chain.request_count(), 3u);
      EXPECT_EQ(chain.in_flight(), 2u);
      // Their bytes come on, but not at their pace: they take no place back.
      EXPECT_TRUE(throughout(milliseconds(1000), [&] { return budget->receiving() == 0; }));
      if (c.resume) {
        chain.release(c.resume);
        EXPECT_TRUE(korbal::testing::eventually([&] { return budget->receiving() == 2; }));
      }
    }
    ASSERT_TRUE(korbal::testing::eventually([&] { return held->fetched == 3; }, std::chrono::seconds(20)));
    EXPECT_EQ(held->failed, c.resume || c.keeps_place ? 0 : 2);  // a trickle fails at its deadline
    EXPECT_EQ(chain.request_count(), 3u);
    EXPECT_EQ(budget->bytes().held(), 0u);
  }
}

// After small blocks (an estimate far below the floor, a window wide open), fetches of larger
// blocks whose replies begin late: the requests out at once are at most as many as the budget
// holds floors, whatever the delay, what is charged past the budget is at most what each of them
// needs past the floor, and every request out is received whole, once.
TEST(ReceiveWindow, TheRequestsOutStayBoundedHoweverLateTheRepliesBegin) {
  const std::string large = block_reply(150);  // about 500 KB, and as much again for its block
  for (const milliseconds first_byte : {milliseconds(300), milliseconds(1000)}) {
    SCOPED_TRACE(first_byte.count());
    FakeChain chain;
    chain.set_compression(false);
    // The most a fetch of a large block is charged at once, on a budget of its own.
    chain.set_default("getBlock", Reply::raw(large));
    const auto probe = small_budget();
    auto held = std::make_shared<Held>();
    held->keep = false;
    run_async(fetch(client_on(chain.url(), probe), 1, held));
    const std::size_t most_one = probe->bytes().peak();

    const auto budget = small_budget();
    const auto client = client_on(chain.url(), budget);
    chain.set_default("getBlock", Reply::raw(block_reply(1)));
    for (std::uint64_t slot = 10; slot < 10 + recent_block_count; ++slot)
      run_async(fetch(client, slot, held));
    const std::size_t floor = budget->charge_floor();
    ASSERT_LT(budget->estimate(), floor);
    ASSERT_GT(most_one, floor);

    chain.set_default("getBlock", Reply::raw(large).after(first_byte));
    budget->bytes().reset_peak();
    const std::size_t asked = chain.request_count();
    constexpr int fetches = 40;
    for (std::uint64_t slot = 100; slot < 100 + fetches; ++slot) spawn_fetch(client, slot, held);
    ASSERT_TRUE(korbal::testing::eventually([&] { return held->fetched == 1 + recent_block_count + fetches; },
                                            std::chrono::seconds(60)));
    EXPECT_EQ(held->failed, 0);
    EXPECT_EQ(chain.request_count() - asked, static_cast<std::size_t>(fetches));
    const std::size_t most_out = budget_bytes / floor;
    EXPECT_LE(chain.max_in_flight(), most_out);
    EXPECT_LE(budget->bytes().peak(), budget_bytes + most_out * (most_one - floor))
        << "most for one " << most_one << ", floor " << floor;
    EXPECT_EQ(budget->bytes().held(), 0u);
  }
}

// The window widens by a place for every block read, up to its limit.
TEST(ReceiveWindow, WidensToItsLimitAndNoFurther) {
  FakeChain chain;
  chain.set_default("getBlock", Reply::raw(block_reply(1)));
  const auto budget = small_budget();
  const auto client = client_on(chain.url(), budget);
  auto held = std::make_shared<Held>();
  held->keep = false;
  for (std::uint64_t slot = 1; slot <= 40; ++slot) run_async(fetch(client, slot, held));
  EXPECT_EQ(held->failed, 0);
  EXPECT_EQ(budget->window(), receive_window_limit);
}

}  // namespace
}  // namespace korbal_rpc_client
