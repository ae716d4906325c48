#include "pipeline/parser_task.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "korbal_base/runtime.hpp"
#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/eventually.hpp"
#include "korbal_test/log_capture.hpp"
#include "korbal_test/temp_dir.hpp"
#include "pipeline/rpc_poller.hpp"
#include "store/slot_state_store.hpp"

namespace korbal::indexer {
namespace {

using namespace std::chrono_literals;
using korbal::testing::LogCapture;
using korbal::testing::run_async;
using ::testing::ElementsAre;
using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr const char* parser_target = "korbal_program_indexer::transaction_parser";

sdk::Pubkey key(std::uint8_t n) {
  sdk::Pubkey k{};
  k.bytes[0] = n;
  return k;
}

common::GenericOtelEventPayload payload() {
  return common::GenericOtelEventPayload{};
}

using korbal::testing::eventually;

// Doubles for everything but the rows, which go to a real database.
class ParserTask : public ::testing::Test {
 protected:
  ParserTask() {
    korbal::log::target(parser_target)->set_level(spdlog::level::debug);
    pool_ = run_async(init_sqlite_pool((dir_ / "state.db").string())).value();
    steps_.parse = [this](const sdk::UiConfirmedBlock& block) -> Result<PackedEnvelopes> {
      ++parsed_;
      if (!block.transactions) return fail("No transactions in block");
      std::lock_guard lock(mutex_);
      auto found = packed_by_size_.find(block.transactions->size());
      if (found == packed_by_size_.end()) return PackedEnvelopes{};
      if (!found->second) throw std::runtime_error("the parser broke");
      return *found->second;
    };
    steps_.publish = [this](std::vector<common::GenericOtelEventPayload> payloads,
                            std::uint64_t slot) -> asio::awaitable<SlotPublishOutcome> {
      ++publishing_;
      {
        std::lock_guard lock(mutex_);
        published_sizes_.push_back(payloads.size());
      }
      if (hold_publishing_) {
        auto [ec] = co_await gate_->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) {
          // Cancelled: it still waits for the gate, as a publishing that ends its attempts would.
          ++cancelled_publishes_;
          co_await asio::this_coro::throw_if_cancelled(false);
          auto [again] = co_await gate_->async_receive(asio::as_tuple(asio::use_awaitable));
          (void)again;
        }
      }
      if (slot == throwing_publish_slot_) {
        if (publish_throws_once_) throwing_publish_slot_ = 0;
        throw std::runtime_error("the publisher broke");
      }
      ++publishes_ended_;
      SlotPublishOutcome outcome;
      outcome.envelopes = payloads.size();
      if (slot == failing_publish_slot_) {
        outcome.lost = payloads.size();
        outcome.last_error = "a publishing worker threw: it broke";
      } else {
        outcome.published = payloads.size();
      }
      co_return outcome;
    };
    steps_.refresh_account = [this](sdk::Pubkey account) -> asio::awaitable<Result<void>> {
      std::lock_guard lock(mutex_);
      refreshed_.push_back(account.to_string());
      if (account == throwing_account_) throw std::runtime_error("the mirror broke");
      if (refreshes_fail_) co_return fail("Failed to get Redis connection: refused");
      co_return Result<void>{};
    };
    steps_.write_state = [this](std::uint64_t slot, std::string status, std::optional<std::string> error,
                                std::optional<std::string> message) {
      if (refused_writes_ > 0) {
        --refused_writes_;
        return refused_write();
      }
      if (unopenable_writes_ > 0) {
        --unopenable_writes_;
        return upsert_block_state(unopenable_pool_, slot, "Finalized", std::move(status), std::move(error),
                                  std::move(message));
      }
      return upsert_block_state(pool_, slot, "Finalized", std::move(status), std::move(error),
                                std::move(message));
    };
    steps_.row_retry = RowWriteRetry{1ms, 4ms};
  }
  static asio::awaitable<Result<void>> refused_write() { co_return fail("database is locked"); }
  ~ParserTask() override { korbal::log::target(parser_target)->set_level(spdlog::level::info); }

  // A block whose transaction list has `n` entries (absent for nullopt); the parse double looks
  // up what it yields by that size.
  static sdk::UiConfirmedBlock block(std::optional<std::size_t> n) {
    sdk::UiConfirmedBlock b{};
    b.storage.storage = std::make_shared<sdk::BlockStorage>();
    if (n) b.transactions = b.storage->list_of<sdk::EncodedTransactionWithStatusMeta>(*n);
    return b;
  }
  void yields(std::size_t size, std::optional<PackedEnvelopes> packed) {
    std::lock_guard lock(mutex_);
    packed_by_size_[size] = std::move(packed);
  }

  // Runs the task over `blocks` (slot, block) and waits until it has returned.
  void run_over(std::vector<BlockItem> blocks) {
    auto [sender, receiver] = make_block_channel(testing::test_runtime().executor(), 256);
    auto feed = [](BlockSender s, std::vector<BlockItem> items) -> asio::awaitable<void> {
      for (auto& item : items) co_await s.send(std::move(item));
    };
    run_async(feed(std::move(sender), std::move(blocks)));
    run_async(consume_blocks(std::move(receiver), steps_));
  }

  // Runs the poller and the task over a chain of `slots` empty blocks (slots 1 to `slots`),
  // sending slots that stop short through `lane`, until `until` holds or 30 s pass; then stops
  // both. Returns whether `until` came to hold.
  bool poll_and_parse(std::uint64_t slots, std::shared_ptr<RetryLane> lane,
                      const std::function<bool()>& until) {
    namespace json = boost::json;
    using korbal::testing::Reply;
    steps_.lane = lane;
    korbal::testing::FakeChain chain;
    json::array listed;
    for (std::uint64_t slot = 1; slot <= slots; ++slot) {
      listed.emplace_back(slot);
      json::object block{{"previousBlockhash", "p"},
                         {"blockhash", "h"},
                         {"parentSlot", slot - 1},
                         {"transactions", json::array{}}};
      chain.set_default_for("getBlock", slot, Reply::result(block));
    }
    chain.push("getBlocksWithLimit", Reply::result(listed));
    chain.set_default("getBlocksWithLimit", Reply::result(json::array{}));
    auto [sender, receiver] = make_block_channel(testing::test_runtime().executor(), 128);
    PollerRecords records;
    records.pending = [](std::span<const std::uint64_t>) -> asio::awaitable<Result<void>> {
      co_return Result<void>{};
    };
    asio::cancellation_signal stop;
    auto strand = asio::make_strand(testing::test_runtime().executor());
    auto poller =
        asio::co_spawn(strand,
                       poll_blocks_with_channel(common::KorbalRpcPool({chain.url()}, 3, 300ms, ""), 0, {},
                                                std::move(sender), std::nullopt, std::move(records),
                                                PollerSettings{5ms, 5ms, {10ms, 20ms}, {1ms, 2ms}}, lane),
                       asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    auto parser = asio::co_spawn(strand, consume_blocks(std::move(receiver), steps_), asio::use_future);
    const bool held = eventually(until, 30s);
    asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(poller.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(parser.wait_for(10s), std::future_status::ready);
    return held;
  }

  struct Row {
    std::string status;
    std::optional<std::string> error, message;
    bool operator==(const Row&) const = default;
  };
  std::optional<Row> row(std::uint64_t slot) {
    auto read = [slot](sqlite3* db) -> Result<std::optional<Row>> {
      auto stmt =
          Statement::prepare(db, "SELECT status, error, error_message FROM block_states WHERE slot = ?1");
      if (!stmt) return std::unexpected(stmt.error());
      (void)stmt->bind_int64(1, static_cast<long long>(slot));
      auto has = stmt->step();
      if (!has || !*has) return std::optional<Row>{};
      return std::optional<Row>(
          Row{stmt->column_text(0), stmt->column_optional_text(1), stmt->column_optional_text(2)});
    };
    return run_async(pool_.run(read)).value();
  }

  testing::TempDir dir_;
  SqlitePool pool_ = *SqlitePool::create("unused", 1);
  BlockSteps steps_;
  LogCapture log_{parser_target};
  std::mutex mutex_;
  std::map<std::size_t, std::optional<PackedEnvelopes>> packed_by_size_;
  std::map<std::uint64_t, std::size_t> publishes_by_slot_;  // envelopes confirmed per slot
  std::vector<std::size_t> published_sizes_;
  std::vector<std::string> refreshed_;
  std::atomic<int> parsed_{0}, publishing_{0};
  bool refreshes_fail_ = false;
  std::optional<sdk::Pubkey> throwing_account_;
  std::atomic<int> refused_writes_{0};  // row writes that fail before the database takes them
  // Row writes that go first to a database that cannot be opened, in a folder that does not exist.
  std::atomic<int> unopenable_writes_{0};
  std::string unopenable_path_ = (dir_ / "no-such-dir" / "state.db").string();
  SqlitePool unopenable_pool_ = *SqlitePool::create(unopenable_path_, 1);
  bool hold_publishing_ = false;
  std::atomic<int> cancelled_publishes_{0}, publishes_ended_{0};
  std::atomic<std::uint64_t> failing_publish_slot_ = 0;
  std::atomic<std::uint64_t> throwing_publish_slot_ = 0;
  bool publish_throws_once_ = false;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>(testing::test_runtime().executor(), 1024);
};

TEST_F(ParserTask, EachOutcomeGetsItsRowAndLogLines) {
  const auto a = key(1), b = key(2);
  yields(2, PackedEnvelopes{{payload(), payload()}, {a, b, a}});
  yields(3, PackedEnvelopes{{payload()}, {}});
  yields(4, std::nullopt);  // the parse throws
  failing_publish_slot_ = 30;
  throwing_publish_slot_ = 35;
  run_over({{10, block(0)},
            {20, block(std::nullopt)},
            {30, block(3)},
            {35, block(3)},
            {40, block(2)},
            {50, block(4)}});

  // An empty block: no "Enqueing" line, an empty publishing, an empty account list, completed.
  EXPECT_TRUE(log_.contains("INFO", "Slot 10 parsed 0 envelopes"));
  EXPECT_FALSE(log_.contains("INFO", "for slot 10"));
  EXPECT_EQ(row(10), (Row{"Completed", std::nullopt, std::nullopt}));
  // No transaction list: a failed row, nothing published.
  EXPECT_TRUE(log_.contains("WARN", "Failed to parse block: No transactions in block"));
  EXPECT_EQ(row(20), (Row{"Failed", "Unknown", "No transactions in block"}));
  // A publishing that broke down with envelopes unconfirmed: the slot is neither completed nor
  // failed, so that it is published again (here, without a retry lane, by a restart).
  EXPECT_EQ(row(30), std::nullopt);
  EXPECT_TRUE(log_.contains("ERROR",
                            "The publishing of slot 30 ended with envelopes unconfirmed (a publishing "
                            "worker threw: it broke); its row stays Pending"));
  // An exception past the parse is not the block's: logged, and the row stays "Pending" too.
  EXPECT_EQ(row(35), std::nullopt);
  EXPECT_TRUE(log_.contains("ERROR", "Failed to handle the block of slot 35: "));
  EXPECT_TRUE(log_.contains("ERROR", "its row stays Pending"));
  // Two touches of one account refresh it twice, in order.
  EXPECT_TRUE(log_.contains("INFO", "Enqueing 2 publications for slot 40"));
  EXPECT_TRUE(log_.contains("INFO", "Deposit address accounts: [" + a.to_string() + ", " + b.to_string() +
                                        ", " + a.to_string() + "]"));
  EXPECT_THAT(refreshed_, ElementsAre(a.to_string(), b.to_string(), a.to_string()));
  EXPECT_EQ(row(40), (Row{"Completed", std::nullopt, std::nullopt}));
  // A block whose handling throws: logged, failed, and the task went on.
  EXPECT_TRUE(log_.contains("ERROR", "Failed to handle the block of slot 50: the parser broke"));
  EXPECT_EQ(row(50), (Row{"Failed", "Unknown", "the parser broke"}));

  EXPECT_EQ(publishing_.load(), 4);  // slots 10, 30, 35 and 40
  EXPECT_TRUE(log_.contains("DEBUG", "Transaction parser started"));
}

TEST_F(ParserTask, FailedRefreshesAreSkippedAndAnEarlierFailureBecomesCompletedWithItsTexts) {
  const auto a = key(7), b = key(8);
  yields(1, PackedEnvelopes{{}, {a, b}});
  refreshes_fail_ = true;
  ASSERT_TRUE(
      run_async(upsert_block_state(pool_, 60, "Finalized", "Failed", "Unknown", "No transactions in block")));
  run_over({{60, block(1)}});
  EXPECT_TRUE(log_.contains("DEBUG", "Skipping deposit address account " + a.to_string() +
                                         ": Failed to get Redis connection: refused"));
  EXPECT_TRUE(log_.contains("DEBUG", "Skipping deposit address account " + b.to_string() + ":"));
  EXPECT_EQ(row(60), (Row{"Completed", "Unknown", "No transactions in block"}));
}

// A refresh that throws is that account's failed refresh: the next account is refreshed, and the
// slot's publishing (still in progress meanwhile) ends with every envelope and the row completed.
TEST_F(ParserTask, ARefreshThatThrowsLeavesTheSlotsPublishingAndRowAlone) {
  const auto a = key(3), b = key(4);
  yields(2, PackedEnvelopes{{payload(), payload()}, {a, b}});
  throwing_account_ = a;
  hold_publishing_ = true;
  std::thread opener([this] {
    // The gate opens once both refreshes are over, so the throw met a publishing in progress.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mutex_);
      return refreshed_.size() == 2;
    }));
    gate_->try_send(boost::system::error_code{});
  });
  run_over({{90, block(2)}});
  opener.join();
  EXPECT_EQ(cancelled_publishes_.load(), 0);
  EXPECT_EQ(publishes_ended_.load(), 1);
  EXPECT_THAT(refreshed_, ElementsAre(a.to_string(), b.to_string()));
  EXPECT_TRUE(log_.contains(
      "ERROR", "The refresh of deposit address account " + a.to_string() + " threw: the mirror broke"));
  EXPECT_EQ(row(90), (Row{"Completed", std::nullopt, std::nullopt}));
}

TEST_F(ParserTask, ARowWriteThatFailsIsTriedAgainUntilItIsWritten) {
  refused_writes_ = 3;
  run_over({{70, block(0)}, {80, block(std::nullopt)}});
  // The task ended only once both rows were in.
  EXPECT_EQ(row(70), (Row{"Completed", std::nullopt, std::nullopt}));
  EXPECT_EQ(row(80), (Row{"Failed", "Unknown", "No transactions in block"}));
  std::size_t warned = 0;
  for (const auto& line : log_.lines())
    if (line.starts_with("WARN Failed to upsert block state (") && line.ends_with(": database is locked"))
      ++warned;
  EXPECT_EQ(warned, 3u);
}

// The WARN line of a write to a database that cannot be opened says why and where (SQLite's reason
// and the path), not only that it failed.
TEST_F(ParserTask, ARowWriteToAnUnopenableDatabaseSaysSQLitesReasonAndThePath) {
  unopenable_writes_ = 1;
  run_over({{75, block(0)}});
  EXPECT_EQ(row(75), (Row{"Completed", std::nullopt, std::nullopt}));
  EXPECT_TRUE(
      log_.contains("WARN",
                    "Failed to upsert block state (Completed) for slot 75: Error occurred while creating "
                    "a new object: unable to open database file: " +
                        unopenable_path_))
      << ::testing::PrintToString(log_.lines());
}

// The parse is the one step that never overlaps: one block at a time, in the order taken, also
// while the other blocks' waiting steps run.
TEST_F(ParserTask, ParsesRunOneAtATimeInTheOrderTheBlocksWereTaken) {
  std::atomic<int> running{0}, most{0};
  std::vector<std::size_t> order;  // the blocks' sizes, which are their slots, as parsed
  steps_.parse = [&, inner = steps_.parse](const sdk::UiConfirmedBlock& b) {
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(1ms);  // room for a second parse to start, if one could
    {
      std::lock_guard lock(mutex_);
      order.push_back(b.transactions->size());
    }
    --running;
    return inner(b);
  };
  std::vector<BlockItem> blocks;
  std::vector<std::size_t> slots;
  for (std::uint64_t slot = 1; slot <= 40; ++slot) {
    blocks.emplace_back(slot, block(slot));
    slots.push_back(slot);
  }
  run_over(std::move(blocks));
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(order, slots);
  for (std::uint64_t slot = 1; slot <= 40; ++slot)
    EXPECT_EQ(row(slot), (Row{"Completed", std::nullopt, std::nullopt})) << slot;
}

TEST_F(ParserTask, AtMost64BlocksInProgressAndQueuedBlocksFinishAfterTheChannelEnds) {
  hold_publishing_ = true;
  auto [sender, receiver] = make_block_channel(testing::test_runtime().executor(), 256);
  auto done = asio::co_spawn(testing::test_runtime().executor(), consume_blocks(std::move(receiver), steps_),
                             asio::use_future);
  auto feed = [](BlockSender s) -> asio::awaitable<void> {
    for (std::uint64_t slot = 1; slot <= 70; ++slot) co_await s.send({slot, block(0)});
  };
  run_async(feed(std::move(sender)));  // the sending end is gone now: the channel ends after 70

  ASSERT_TRUE(eventually([&] { return publishing_.load() == 64; }));
  // The 65th block is not even taken while 64 are in progress.
  EXPECT_FALSE(eventually([&] { return parsed_.load() > 64; }, 200ms));
  gate_->try_send(boost::system::error_code{});
  ASSERT_TRUE(eventually([&] { return parsed_.load() == 65; }));
  EXPECT_FALSE(eventually([&] { return parsed_.load() > 65; }, 100ms));

  for (int i = 0; i < 69; ++i) gate_->try_send(boost::system::error_code{});
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  done.get();
  for (std::uint64_t slot = 1; slot <= 70; ++slot)
    EXPECT_EQ(row(slot), (Row{"Completed", std::nullopt, std::nullopt})) << slot;
}

TEST_F(ParserTask, CancellingTheTaskCancelsItsBlocksAndEndsOnlyAfterThem) {
  hold_publishing_ = true;
  yields(1, PackedEnvelopes{{payload()}, {}});
  const auto strand = asio::make_strand(testing::test_runtime().executor());
  auto [sender, receiver] = make_block_channel(strand, 8);
  asio::cancellation_signal stop;
  auto done = asio::co_spawn(strand, consume_blocks(std::move(receiver), steps_),
                             asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  auto feed = [](BlockSender s) -> asio::awaitable<void> {
    for (std::uint64_t slot = 1; slot <= 3; ++slot) co_await s.send({slot, block(1)});
  };
  run_async(feed(sender));  // the sending end stays: the channel does not end
  ASSERT_TRUE(eventually([&] { return publishing_.load() == 3; }));

  asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(eventually([&] { return cancelled_publishes_.load() == 3; }));
  // Every block's publishing has its cancellation and cannot end before the gate opens; nor can
  // the task, which waits for them.
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(publishes_ended_.load(), 0);
  for (int i = 0; i < 3; ++i) gate_->try_send(boost::system::error_code{});
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(publishes_ended_.load(), 3);
  EXPECT_THROW(done.get(), boost::system::system_error);
}

}  // namespace
}  // namespace korbal::indexer

namespace korbal::indexer {
namespace {

// Slots whose work stops short for another reason than their block go to the retry lane, and the
// poller fetches them again for the parser in the same run: a slot whose publishing child throws,
// one whose envelopes a publishing worker lost, and one whose parse runs out of memory all end
// "Completed", their envelopes published again, while the slots between them go on.
TEST_F(ParserTask, SlotsThatStoppedShortAreFetchedAgainAndCompletedInTheSameRun) {
  constexpr std::uint64_t throws = 3, loses = 4, out_of_memory = 5;
  throwing_publish_slot_ = throws;
  publish_throws_once_ = true;
  failing_publish_slot_ = loses;
  std::atomic<bool> memory_short{true};
  auto parse = steps_.parse;
  steps_.parse = [&, parse](const sdk::UiConfirmedBlock& block) -> Result<PackedEnvelopes> {
    if (block.parent_slot == out_of_memory - 1 && memory_short.exchange(false)) throw std::bad_alloc();
    return parse(block);
  };
  auto publish = steps_.publish;
  steps_.publish = [&, publish](std::vector<common::GenericOtelEventPayload> payloads,
                                std::uint64_t slot) -> asio::awaitable<SlotPublishOutcome> {
    auto outcome = co_await publish(std::move(payloads), slot);
    if (slot == loses) failing_publish_slot_ = 0;  // it loses them once
    {
      std::lock_guard lock(mutex_);
      publishes_by_slot_[slot] += outcome.published;
    }
    co_return outcome;
  };
  yields(0, PackedEnvelopes{{payload()}, {}});
  auto lane =
      std::make_shared<RetryLane>(RetryLaneSettings{.first_pause = 10ms, .ceiling = 50ms, .poll = 5ms});
  EXPECT_TRUE(poll_and_parse(6, lane, [&] {
    for (std::uint64_t slot = 1; slot <= 6; ++slot)
      if (row(slot) != Row{"Completed", std::nullopt, std::nullopt}) return false;
    return true;
  }));

  std::lock_guard lock(mutex_);
  for (std::uint64_t slot = 1; slot <= 6; ++slot) EXPECT_EQ(publishes_by_slot_[slot], 1u) << slot;
  EXPECT_TRUE(log_.contains("ERROR", "The publishing of slot 4 ended with envelopes unconfirmed"));
  for (std::uint64_t slot : {throws, loses, out_of_memory})
    EXPECT_TRUE(
        log_.contains("WARN", "Slot " + std::to_string(slot) + " steps aside: its work stopped short ("))
        << slot;
  EXPECT_TRUE(
      log_.contains("ERROR", "The parse of slot 5 ran out of memory: std::bad_alloc; its row stays Pending"));
  EXPECT_FALSE(lane->waiting().has_value());
}

// A slot whose work stops short every time (here its publishing loses its envelopes on every
// try) is said once at ERROR on its fifth stop, with the cause and the count, and goes on being
// fetched and published again, its row "Pending", its pauses growing past the lane's ceiling.
TEST_F(ParserTask, ASlotThatStoppedShortFiveTimesGetsOneErrorAndStaysPending) {
  constexpr std::uint64_t loses = 2;
  failing_publish_slot_ = loses;
  std::atomic<int> publishes_of_lost{0};
  auto publish = steps_.publish;
  steps_.publish = [&, publish](std::vector<common::GenericOtelEventPayload> payloads,
                                std::uint64_t slot) -> asio::awaitable<SlotPublishOutcome> {
    if (slot == loses) ++publishes_of_lost;
    co_return co_await publish(std::move(payloads), slot);
  };
  yields(0, PackedEnvelopes{{payload()}, {}});
  RetryLaneSettings settings{.first_pause = 10ms, .ceiling = 20ms, .poll = 5ms};
  settings.stuck_ceiling = 1s;
  auto lane = std::make_shared<RetryLane>(settings);
  // Two stops past the fifth.
  EXPECT_TRUE(poll_and_parse(3, lane, [&] { return publishes_of_lost.load() >= 7; }));

  std::vector<std::string> stuck;
  for (const auto& line : log_.lines())
    if (line.find("has stopped short") != std::string::npos) stuck.push_back(line);
  EXPECT_THAT(stuck, ElementsAre("ERROR Slot 2 has stopped short 5 times in this run (last: envelopes "
                                 "unconfirmed: a publishing worker threw: it broke); its row stays "
                                 "Pending, and it is fetched, parsed and published again after pauses "
                                 "growing to 1 s"));
  EXPECT_EQ(row(loses), std::nullopt);  // still "Pending": no row but the one the poller wrote
  for (std::uint64_t slot : {1, 3}) EXPECT_EQ(row(slot), (Row{"Completed", std::nullopt, std::nullopt}));
  auto waiting = lane->waiting();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->oldest, loses);
}

}  // namespace
}  // namespace korbal::indexer
