#include "pipeline/rpc_poller.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <future>
#include <map>
#include <mutex>

#include "korbal_base/runtime.hpp"
#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_rpc_client/block_budget.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/eventually.hpp"
#include "korbal_test/log_capture.hpp"
#include "korbal_test/temp_dir.hpp"
#include "store/slot_state_store.hpp"

namespace korbal::indexer {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using korbal::testing::FakeChain;
using korbal::testing::LogCapture;
using korbal::testing::params_of;
using korbal::testing::Reply;
using korbal::testing::run_async;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr const char* poller_target = "korbal_program_indexer::rpc_poller";

// The captured lines of `level` that contain `text`.
std::size_t count(const LogCapture& log, const std::string& level, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : log.lines())
    if (line.starts_with(level + " ") && line.find(text) != std::string::npos) ++n;
  return n;
}

json::value block_json(std::uint64_t parent) {
  return json::object{{"previousBlockhash", "p"},
                      {"blockhash", "h"},
                      {"parentSlot", parent},
                      {"transactions", json::array{}}};
}

json::value slots_json(std::uint64_t from, std::uint64_t count) {
  json::array a;
  for (std::uint64_t s = from; s < from + count; ++s) a.push_back(s);
  return a;
}

// Waits until `chain` has seen a request of `method` with these params; false after 10 s in all.
bool wait_for_params(const FakeChain& chain, const std::string& method, const std::string& params) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const std::size_t seen = chain.request_count();
    for (const auto& p : params_of(chain, method))
      if (p == params) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !chain.wait_for_requests(seen + 1, left)) return false;
  }
}

// The poller's rows, kept in memory: every "Pending" listing with how many getBlock requests
// the first endpoint had seen by then. Shared with the poller's fetches, which may outlive the
// test's endpoints.
struct RecordsDouble : std::enable_shared_from_this<RecordsDouble> {
  std::mutex mutex;
  const FakeChain* first = nullptr;  // cleared before the endpoints go
  std::vector<std::pair<std::vector<std::uint64_t>, std::size_t>> pending;
  int refuse_pending = 0;  // pending writes that fail first
  // Pending writes that go first to this database that cannot be opened, after the refused ones.
  int unopenable_pending = 0;
  std::optional<SqlitePool> unopenable;

  PollerRecords records() {
    PollerRecords r;
    r.pending = [self = shared_from_this()](std::span<const std::uint64_t> slots) {
      std::lock_guard lock(self->mutex);
      if (self->refuse_pending > 0) {
        --self->refuse_pending;
        return refused();
      }
      if (self->unopenable_pending > 0) {
        --self->unopenable_pending;
        return record_pending_slots(*self->unopenable, slots, "Finalized");
      }
      self->pending.emplace_back(std::vector<std::uint64_t>(slots.begin(), slots.end()),
                                 self->first ? params_of(*self->first, "getBlock").size() : 0);
      return written();
    };
    return r;
  }
  static asio::awaitable<Result<void>> written() { co_return Result<void>{}; }
  static asio::awaitable<Result<void>> refused() { co_return fail("database is locked"); }
};

// A poller over some fake endpoints; it runs for the rest of the test program (it never ends),
// with short retry pauses.
class PollerTest : public ::testing::Test {
 protected:
  PollerTest() { korbal::log::target(poller_target)->set_level(spdlog::level::debug); }
  // Stops the poller before the endpoints go: a poller left running would still be working
  // while the test program exits.
  ~PollerTest() override {
    {
      std::lock_guard lock(records_->mutex);
      records_->first = nullptr;
    }
    if (stopped_) {
      asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
      stopped_->wait_for(10s);
    }
    korbal::log::target(poller_target)->set_level(spdlog::level::info);
  }

  void start(std::vector<const FakeChain*> chains, std::uint64_t start_slot, std::size_t capacity = 128,
             std::vector<std::uint64_t> revisit = {}) {
    start_with_lane(std::move(chains), start_slot, std::make_shared<RetryLane>(), capacity,
                    std::move(revisit));
  }
  void start_with_lane(std::vector<const FakeChain*> chains, std::uint64_t start_slot,
                       std::shared_ptr<RetryLane> lane, std::size_t capacity = 128,
                       std::vector<std::uint64_t> revisit = {}) {
    std::vector<std::string> urls;
    for (const auto* c : chains) urls.push_back(c->url());
    records_->first = chains.front();
    auto [sender, receiver] = make_block_channel(korbal::testing::test_runtime().executor(), capacity);
    receiver_.emplace(std::move(receiver));
    PollerSettings settings{5ms, 5ms, {10ms, 20ms}, {1ms, 2ms}};
    common::KorbalRpcPool pool(std::move(urls), 3, 300ms, "");
    stopped_ = asio::co_spawn(
        strand_,
        poll_blocks_with_channel(std::move(pool), start_slot, std::move(revisit), std::move(sender),
                                 std::nullopt, records_->records(), settings, std::move(lane)),
        asio::bind_cancellation_slot(stop_.slot(), asio::use_future));
  }

  // How the poller ended, once it has (within 10 s): the exception's text, "returned" or "running".
  std::string poller_end() {
    if (!stopped_ || stopped_->wait_for(10s) != std::future_status::ready) return "running";
    auto ended = std::move(*stopped_);
    stopped_.reset();
    try {
      ended.get();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "returned";
  }

  // The next pair from the channel; fails the test after 10 s. A take given up is cancelled and
  // waited for, so that it does not use the receiver after the fixture is gone.
  BlockItem next() {
    auto take = [](BlockReceiver& r) -> asio::awaitable<std::optional<BlockItem>> {
      co_return co_await r.receive();
    };
    auto give_up = std::make_shared<asio::cancellation_signal>();
    auto got = asio::co_spawn(strand_, take(*receiver_),
                              asio::bind_cancellation_slot(give_up->slot(), asio::use_future));
    if (got.wait_for(10s) != std::future_status::ready) {
      asio::post(strand_, [give_up] { give_up->emit(asio::cancellation_type::terminal); });
      if (got.wait_for(10s) != std::future_status::ready) korbal::testing::fail_hung("a cancelled take", 10s);
      throw std::runtime_error("no block within 10 s");
    }
    auto item = got.get();
    if (!item) throw std::runtime_error("the block channel ended");
    return std::move(*item);
  }

  FakeChain a, b;
  std::shared_ptr<RecordsDouble> records_ = std::make_shared<RecordsDouble>();
  LogCapture log_{poller_target};
  std::optional<BlockReceiver> receiver_;
  asio::strand<asio::any_io_executor> strand_{asio::make_strand(korbal::testing::test_runtime().executor())};
  asio::cancellation_signal stop_;
  std::optional<std::future<void>> stopped_;
};

TEST_F(PollerTest, ListsAfterTheCursorAndFetchesEachListedSlot) {
  a.push("getBlocksWithLimit", Reply::result(json::array{105, 107, 110}));
  a.set_default("getBlocksWithLimit", Reply::result(json::array{}));
  b.set_default("getBlocksWithLimit", Reply::stall());
  a.set_default("getBlock", Reply::result(block_json(1)));
  start({&a, &b}, 100);

  std::vector<std::uint64_t> got;
  for (int i = 0; i < 3; ++i) got.push_back(next().first);
  EXPECT_THAT(got, UnorderedElementsAreArray({105u, 107u, 110u}));
  ASSERT_TRUE(wait_for_params(a, "getBlocksWithLimit", "[111,10000]"));
  EXPECT_EQ(params_of(a, "getBlocksWithLimit").front(), "[101,10000]");
  EXPECT_THAT(
      params_of(a, "getBlock"),
      UnorderedElementsAreArray(
          {R"([105,{"encoding":"jsonParsed","transactionDetails":"full","rewards":null,"commitment":"finalized","maxSupportedTransactionVersion":0}])",
           R"([107,{"encoding":"jsonParsed","transactionDetails":"full","rewards":null,"commitment":"finalized","maxSupportedTransactionVersion":0}])",
           R"([110,{"encoding":"jsonParsed","transactionDetails":"full","rewards":null,"commitment":"finalized","maxSupportedTransactionVersion":0}])"}));
  EXPECT_TRUE(params_of(b, "getBlock").empty());
  EXPECT_TRUE(log_.contains("INFO", "Starting from slot 100"));
  EXPECT_TRUE(log_.contains("DEBUG", "Fetching blocks range: [105-110] (3 slots)"));
  // The listed slots were recorded before any of their fetches.
  std::lock_guard lock(records_->mutex);
  ASSERT_FALSE(records_->pending.empty());
  EXPECT_EQ(records_->pending.front(),
            (std::pair<std::vector<std::uint64_t>, std::size_t>{{105, 107, 110}, 0}));
}

TEST_F(PollerTest, AFailedPendingWriteIsTriedAgainBeforeAnyFetch) {
  records_->refuse_pending = 2;
  a.push("getBlocksWithLimit", Reply::result(json::array{5, 6}));
  a.set_default("getBlocksWithLimit", Reply::result(json::array{}));
  a.set_default("getBlock", Reply::result(block_json(4)));
  start({&a}, 4);
  std::vector<std::uint64_t> got{next().first, next().first};
  EXPECT_THAT(got, UnorderedElementsAreArray({5u, 6u}));
  EXPECT_EQ(count(log_, "WARN",
                  "Failed to record slots 5-6 (2 slots) as pending, trying again before fetching "
                  "them: database is locked"),
            2u);
  std::lock_guard lock(records_->mutex);
  ASSERT_EQ(records_->pending.size(), 1u);
  EXPECT_EQ(records_->pending.front().second, 0u);  // no fetch before the write went through
}

// The WARN line of a database that cannot be opened says SQLite's reason and the path.
TEST_F(PollerTest, APendingWriteToAnUnopenableDatabaseSaysSQLitesReasonAndThePath) {
  korbal::testing::TempDir dir;
  const std::string missing = (dir / "no-such-dir" / "state.db").string();
  records_->unopenable = *SqlitePool::create(missing, 1);
  records_->unopenable_pending = 1;
  a.push("getBlocksWithLimit", Reply::result(json::array{8}));
  a.set_default("getBlocksWithLimit", Reply::result(json::array{}));
  a.set_default("getBlock", Reply::result(block_json(4)));
  start({&a}, 7);
  EXPECT_EQ(next().first, 8u);
  EXPECT_EQ(count(log_, "WARN",
                  "Failed to record slots 8-8 (1 slots) as pending, trying again before fetching them: Error "
                  "occurred while creating a new object: unable to open database file: " +
                      missing),
            1u)
      << ::testing::PrintToString(log_.lines());
}

TEST_F(PollerTest, PendingSlotsOfAnEarlierRunAreFetchedFirstWithoutAListing) {
  a.push("getBlocksWithLimit", Reply::result(json::array{21}));
  a.set_default("getBlocksWithLimit", Reply::result(json::array{}));
  a.set_default("getBlock", Reply::result(block_json(0)));
  start({&a}, 20, 128, {3, 17});
  std::vector<std::uint64_t> got;
  for (int i = 0; i < 3; ++i) got.push_back(next().first);
  EXPECT_THAT(got, UnorderedElementsAreArray({3u, 17u, 21u}));
  EXPECT_EQ(params_of(a, "getBlocksWithLimit").front(), "[21,10000]");
  EXPECT_TRUE(params_of(a, "getBlock").front().starts_with("[3,") ||
              params_of(a, "getBlock").front().starts_with("[17,"));
  std::lock_guard lock(records_->mutex);
  ASSERT_FALSE(records_->pending.empty());
  EXPECT_EQ(records_->pending.front().first, std::vector<std::uint64_t>{21});  // the others have their rows
}

TEST_F(PollerTest, TheFetchWindowFillsTo256AndNoFurther) {
  LogCapture fetches{poller_target, spdlog::level::trace};
  auto started = [&] { return count(fetches, "TRACE", "Fetching the block of slot "); };
  a.push("getBlocksWithLimit", Reply::result(slots_json(1, 300)));
  a.set_default("getBlocksWithLimit", Reply::result(json::array{}));
  // The first block is answered, no other one, so the window stays full until the poller is
  // stopped. Of its fetches, only as many have a request out as the block budget admits: the
  // silent replies hold their charges, each at least the budget's share of the window's places.
  a.set_default_for("getBlock", 1, Reply::result(block_json(1)));
  a.set_default("getBlock", Reply::stall());
  start({&a}, 0, 1);  // a fetch needs no room in the channel to start
  // The first slot's fetch, then 256 silent ones.
  ASSERT_TRUE(fetches.wait_until(
      [](const auto& lines) {
        return std::ranges::count_if(lines, [](const std::string& l) {
                 return l.starts_with("TRACE Fetching the block of slot ");
               }) >= 1 + 256;
      },
      30s))
      << started();
  // A 257th silent fetch would start at once if the window allowed it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(started(), 1u + 256u);
  // Their requests go out as the silent ones give their places in the window up, until the
  // budget holds as many charges as it has room for: the listing, the first block, then all but
  // one of the window's most places (the first block's storage holds a little of the budget).
  ASSERT_TRUE(a.wait_for_requests(1 + 1 + korbal_rpc_client::receive_window_limit - 1, 30s));
  EXPECT_FALSE(a.wait_for_requests(1 + 1 + korbal_rpc_client::receive_window_limit + 1, 500ms));
  EXPECT_LE(a.max_in_flight(), korbal_rpc_client::receive_window_limit);
}

TEST_F(PollerTest, FailedListingIsRetriedAndLogged) {
  for (FakeChain* c : {&a, &b}) {
    c->push("getBlocksWithLimit", Reply::status(500));
    c->push("getBlocksWithLimit", Reply::status(500));
  }
  a.push("getBlocksWithLimit", Reply::result(json::array{8}));
  b.push("getBlocksWithLimit", Reply::stall());
  a.set_default("getBlocksWithLimit", Reply::result(json::array{}));
  b.set_default("getBlocksWithLimit", Reply::stall());
  a.set_default("getBlock", Reply::result(block_json(7)));
  start({&a, &b}, 7);
  EXPECT_EQ(next().first, 8u);

  std::vector<std::string> lines;
  for (const auto& l : log_.lines())
    if (!l.starts_with("INFO Starting")) lines.push_back(l);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_TRUE(lines[0].starts_with("WARN Failed to get blocks list from RPC (")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("). Reconnecting..."));
  EXPECT_EQ(lines[1], "INFO Reconnected to one of the RPCs");
  EXPECT_TRUE(lines[2].starts_with("WARN Failed to get blocks list from RPC ("));
  EXPECT_EQ(lines[3], "INFO Reconnected to one of the RPCs");
  EXPECT_EQ(lines[4], "INFO RPC reconnected; resuming with slots 8-8 (1 slots)");
  EXPECT_EQ(lines[5], "DEBUG Fetching blocks range: [8-8] (1 slots)");
}

TEST_F(PollerTest, ResumingLineComesWithTheFirstNonEmptyListingAfterAFailureOnly) {
  a.push("getBlocksWithLimit", Reply::status(500));
  for (int i = 0; i < 3; ++i) a.push("getBlocksWithLimit", Reply::result(json::array{}));
  a.push("getBlocksWithLimit", Reply::result(json::array{8, 9}));
  a.push("getBlocksWithLimit", Reply::result(json::array{12}));
  a.set_default("getBlocksWithLimit", Reply::result(json::array{}));
  a.set_default("getBlock", Reply::result(block_json(7)));
  start({&a}, 7);
  std::vector<std::uint64_t> got;
  for (int i = 0; i < 3; ++i) got.push_back(next().first);
  EXPECT_THAT(got, UnorderedElementsAreArray({8u, 9u, 12u}));

  std::vector<std::string> lines;
  for (const auto& l : log_.lines())
    if (!l.starts_with("INFO Starting")) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u);
  // The outermost message of the failure alone.
  std::string url = a.url();
  if (url.ends_with('/')) url.pop_back();
  EXPECT_EQ(lines[0],
            "WARN Failed to get blocks list from RPC (HTTP status server error (500 Internal Server "
            "Error) for url (" +
                url + ")). Reconnecting...");
  EXPECT_EQ(lines[1], "INFO Reconnected to one of the RPCs");
  EXPECT_EQ(lines[2], "INFO RPC reconnected; resuming with slots 8-9 (2 slots)");
  EXPECT_EQ(lines[3], "DEBUG Fetching blocks range: [8-9] (2 slots)");
  EXPECT_EQ(lines[4], "DEBUG Fetching blocks range: [12-12] (1 slots)");
  // The empty listings left the cursor where it was.
  EXPECT_THAT(params_of(a, "getBlocksWithLimit"), ::testing::IsSupersetOf({"[8,10000]", "[10,10000]"}));
  EXPECT_EQ(params_of(a, "getBlocksWithLimit")[4], "[8,10000]");
}

// The first attempt goes to the first endpoint alone; each later round asks every endpoint at
// once, so a silent first endpoint costs the round nothing once another one answers.
TEST_F(PollerTest, ARetryRoundAsksEveryEndpointAtOnce) {
  a.push("getBlocksWithLimit", Reply::result(json::array{5}));
  a.set_default("getBlocksWithLimit", Reply::result(json::array{}));
  b.set_default("getBlocksWithLimit", Reply::stall());
  a.push("getBlock", Reply::status(503));
  a.set_default("getBlock", Reply::stall());
  b.set_default("getBlock", Reply::result(block_json(4)));
  start({&a, &b}, 4);
  EXPECT_EQ(next().first, 5u);
  // The first fetch, then one round that both endpoints were asked in.
  EXPECT_EQ(params_of(b, "getBlock").size(), 1u);
  EXPECT_TRUE(korbal::testing::eventually([&] { return params_of(a, "getBlock").size() == 2; }));
  EXPECT_FALSE(log_.contains("ERROR", ""));
}

// Slots whose blocks no endpoint serves are never given up, and more of them than the fetch
// window holds stop nothing: each steps aside after its window rounds (one WARN each, no ERROR),
// the slots listed after them reach the channel meanwhile, and the lane keeps trying the refused
// ones until they are served, then hands them all back to the window.
TEST_F(PollerTest, RefusedSlotsBeyondTheWindowStepAsideWhileLaterSlotsGoOn) {
  constexpr std::uint64_t refused = fetches_in_flight + 44, served = 100;
  a.push("getBlocksWithLimit", Reply::result(slots_json(1, refused + served)));
  a.set_default("getBlocksWithLimit", Reply::result(json::array{}));
  b.set_default("getBlocksWithLimit", Reply::stall());
  for (std::uint64_t slot = 1; slot <= refused; ++slot) {
    const std::string why = "Slot " + std::to_string(slot) + " was skipped, or missing in long-term storage";
    a.set_default_for("getBlock", slot, Reply::error(-32009, why));
    b.set_default_for("getBlock", slot, Reply::error(-32009, why));
  }
  a.set_default("getBlock", Reply::result(block_json(0)));
  b.set_default("getBlock", Reply::result(block_json(0)));
  RetryLaneSettings lane{.first_pause = 20ms, .ceiling = 100ms, .poll = 5ms, .report_every = 300ms};
  start_with_lane({&a, &b}, 0, std::make_shared<RetryLane>(lane));

  std::vector<std::uint64_t> got;
  for (std::uint64_t i = 0; i < served; ++i) got.push_back(next().first);
  for (std::uint64_t slot : got) EXPECT_GT(slot, refused);
  // Still refused and still tried, each slot said once, and the wait reported.
  ASSERT_TRUE(korbal::testing::eventually(
      [&] { return count(log_, "WARN", "steps aside after 3 rounds over every endpoint") >= refused; }));
  const std::size_t asked = params_of(b, "getBlock").size();
  ASSERT_TRUE(korbal::testing::eventually([&] { return params_of(b, "getBlock").size() >= asked + 20; }));
  ASSERT_TRUE(
      korbal::testing::eventually([&] { return log_.contains("WARN", "slots wait in the retry lane"); }));
  EXPECT_EQ(count(log_, "WARN", "steps aside after 3 rounds over every endpoint"), refused);
  EXPECT_TRUE(log_.contains("WARN", "Slot 7 steps aside after 3 rounds over every endpoint in "));
  EXPECT_TRUE(log_.contains("WARN",
                            " s: its block is fetched again in the retry lane while later slots go on, its "
                            "row stays Pending. Last error: "));
  EXPECT_TRUE(log_.contains("WARN", "Slot 7 was skipped, or missing in long-term storage"));
  EXPECT_FALSE(log_.contains("ERROR", ""));

  for (std::uint64_t slot = 1; slot <= refused; ++slot)
    b.set_default_for("getBlock", slot, Reply::result(block_json(0)));
  std::vector<std::uint64_t> late;
  for (std::uint64_t i = 0; i < refused; ++i) late.push_back(next().first);
  std::vector<std::uint64_t> expected;
  for (std::uint64_t slot = 1; slot <= refused; ++slot) expected.push_back(slot);
  EXPECT_THAT(late, UnorderedElementsAreArray(expected));
}

TEST_F(PollerTest, ASlowSlotHoldsOnePermitWhileLaterListingsGoOn) {
  a.push("getBlocksWithLimit", Reply::result(json::array{6}));
  // The second listing is answered only once slot 6's fetch has met its held reply.
  a.push("getBlocksWithLimit", Reply::result(json::array{9}).held("list"));
  a.set_default("getBlocksWithLimit", Reply::result(json::array{}));
  a.push("getBlock", Reply::result(block_json(5)).held("six"));
  a.set_default("getBlock", Reply::result(block_json(8)));
  start({&a}, 5);
  ASSERT_TRUE(korbal::testing::eventually([&] { return params_of(a, "getBlock").size() == 1; }));
  a.release("list");
  EXPECT_EQ(next().first, 9u);
  a.release("six");
  EXPECT_EQ(next().first, 6u);
}

TEST_F(PollerTest, FailsOnceTheReceiverIsGoneInsteadOfFetchingIntoNothing) {
  for (bool fetch_in_flight : {false, true}) {
    SCOPED_TRACE(fetch_in_flight ? "a fetch is in flight" : "the receiver went before the fetches");
    FakeChain chain;
    chain.push("getBlocksWithLimit", Reply::result(slots_json(1, 3)).held("list"));
    chain.set_default("getBlocksWithLimit", Reply::result(json::array{}));
    chain.push("getBlock", Reply::result(block_json(0)).held("first"));
    chain.set_default("getBlock", Reply::result(block_json(0)));
    // Room for one pair.
    start({&chain}, 0, 1);
    ASSERT_TRUE(wait_for_params(chain, "getBlocksWithLimit", "[1,10000]"));
    if (!fetch_in_flight) receiver_.reset();
    chain.release("list");
    if (fetch_in_flight) {
      ASSERT_TRUE(korbal::testing::eventually([&] { return params_of(chain, "getBlock").size() == 3; }));
      receiver_.reset();
    }
    chain.release("first");
    EXPECT_THAT(poller_end(), ::testing::HasSubstr("the block channel is closed: the parser task is gone"));
    // Without a receiver no fetch started; with one, only the three begun before it went.
    EXPECT_EQ(params_of(chain, "getBlock").size(), fetch_in_flight ? 3u : 0u);
    std::lock_guard lock(records_->mutex);
    records_->first = nullptr;
  }
}

TEST_F(PollerTest, FetchesStartWithoutRoomInTheChannelAndTheirBlocksWaitForIt) {
  a.push("getBlocksWithLimit", Reply::result(slots_json(1, 5)));
  a.set_default("getBlocksWithLimit", Reply::result(json::array{}));
  a.set_default("getBlock", Reply::result(block_json(0)));
  start({&a}, 0, 2);
  // Two blocks fill the channel; the other three are fetched all the same and wait for room.
  ASSERT_TRUE(korbal::testing::eventually([&] { return params_of(a, "getBlock").size() == 5; }));
  std::vector<std::uint64_t> got;
  for (int i = 0; i < 5; ++i) got.push_back(next().first);
  EXPECT_THAT(got, UnorderedElementsAreArray({1u, 2u, 3u, 4u, 5u}));
  EXPECT_TRUE(wait_for_params(a, "getBlocksWithLimit", "[6,10000]"));
}

}  // namespace
}  // namespace korbal::indexer
