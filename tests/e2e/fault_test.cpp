// Faults of the service's neighbours that a test can cause without disturbing the shared servers:
// a dead or hanging RPC endpoint, a Redis of the test's own stopped and started again, the state database
// locked by another process, also while a restart reads where the last run stopped. Each shows that the
// service goes on, or waits, and loses nothing it keeps.

#include <sqlite3.h>

#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korbal_simulated_chain/deposit_accounts.hpp"
#include "korbal_test/ports.hpp"
#include "pipeline_harness.hpp"

namespace korbal::e2e {
namespace {

using ::testing::Each;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Not;

// The first slot from the first recorded one (the service starts at the chain's latest slot,
// which depends on how fast it started) through `last` that has no row, if any.
std::optional<std::uint64_t> first_missing_row(const std::map<std::uint64_t, SlotRow>& rows,
                                               std::uint64_t last) {
  if (rows.empty()) return std::nullopt;
  for (std::uint64_t s = rows.begin()->first; s <= last; ++s)
    if (!rows.contains(s)) return s;
  return std::nullopt;
}

// Every slot from the first recorded one through `last` has a "Completed" row.
void expect_completed_through(const std::filesystem::path& db, std::uint64_t last) {
  auto rows = read_block_states(db);
  ASSERT_FALSE(rows.empty());
  const auto missing = first_missing_row(rows, last);
  ASSERT_FALSE(missing) << "no row for slot " << *missing;
  for (std::uint64_t s = rows.begin()->first; s <= last; ++s)
    EXPECT_EQ(rows.at(s).status, "Completed") << "slot " << s;
}

TEST(Faults, AFirstEndpointThatRefusesLeavesTheSecondServingListingsAndBlocks) {
  Pipeline p(14);
  p.start_chain(quick_chain_arguments({"--seed", "21"}));
  const std::string dead = "http://127.0.0.1:" + std::to_string(refused_port()) + "/";
  Pipeline::ServiceOptions options;
  options.rpc_urls = dead + "," + p.chain_url();
  auto service = p.start_service(options);
  ASSERT_TRUE(service) << service.error().debug();
  p.wait_for_rows(6, 60s);
  expect_completed_through(p.db, 1005);
  // Stopped first: a running service keeps the queue from ever going quiet, and the drain waits
  // for a quiet queue.
  service->stop();
  ASSERT_TRUE(service->wait_exit(10s));
  EXPECT_FALSE(p.drain_queue(500ms).empty());
}

// An endpoint that takes the connection and never answers: every block asked of it first waits
// out the request timeout (30 s); the retry round then asks every endpoint at once and takes the
// second's block, so a block costs one request timeout, not one per round. The listings race and
// come from the second at once. The API key in its path stays out of the output through the
// timeouts.
TEST(Faults, AFirstEndpointThatNeverAnswersLeavesTheSecondServingListingsAndBlocks) {
  korbal::testing::SilentListener hanging;
  Pipeline p(14);
  p.start_chain(quick_chain_arguments({"--seed", "23"}));
  Pipeline::ServiceOptions options;
  const std::string api_key = "api-key-3Hq";
  options.rpc_urls = "http://" + hanging.address() + "/" + api_key + "/," + p.chain_url();
  auto service = p.start_service(options);
  ASSERT_TRUE(service) << service.error().debug();
  // The start-up load (30 s on the silent endpoint), then the first attempts (30 s) and one round;
  // two request timeouts per block would not fit.
  ASSERT_TRUE(service->wait_for_line("Indexer start: ", 60s)) << service->output();
  p.wait_for_rows(20, 85s);
  EXPECT_TRUE(hanging.contacted());
  expect_completed_through(p.db, 1019);
  EXPECT_THAT(lines_with(service->output(), "from every endpoint (round"), IsEmpty());
  service->stop();
  ASSERT_TRUE(service->wait_exit(10s));
  EXPECT_FALSE(p.drain_queue(500ms).empty());
  const std::string out =
      service->output(korbal::testing::Stream::Stdout) + service->output(korbal::testing::Stream::Stderr);
  EXPECT_THAT(lines_with(out + "\n", api_key), IsEmpty());
}

std::string touched_key(const std::string& line) {
  auto open = line.find('[');
  auto close = line.find_first_of(",]", open);
  return line.substr(open + 1, close - open - 1);
}

TEST(Faults, RedisDownSkipsTheAccountsAndLaterTouchesAreWrittenOnceItIsBack) {
  PrivateRedis redis;
  Pipeline p(14);
  p.start_chain(quick_chain_arguments({"--seed", "22"}));
  const auto accounts = korbal::testing::make_deposit_accounts(4, 22);
  Pipeline::ServiceOptions options;
  options.redis_url = redis.url();
  options.log_level = "debug";
  auto service = p.start_service(options);
  ASSERT_TRUE(service) << service.error().debug();
  ASSERT_TRUE(service->wait_for_line("Initial deposit address load complete: 4 accounts", 30s))
      << service->output();

  redis.stop();
  std::size_t from = service->output().size();
  const std::uint64_t last_before =
      read_block_states(p.db).empty() ? 999 : read_block_states(p.db).rbegin()->first;
  ASSERT_TRUE(wait_for_line_after(*service, from, "Skipping deposit address account ", 30s))
      << service->output();
  // Slots go on being completed while Redis is down; a slot that touches an account ends after the
  // refresh's timeout, so later slots may get their rows first.
  EXPECT_TRUE(eventually(
      [&] {
        auto rows = read_block_states(p.db);
        return !rows.empty() && !first_missing_row(rows, last_before + 5);
      },
      30s));
  expect_completed_through(p.db, last_before + 5);
  EXPECT_THAT(service->running(), true);

  redis.start();
  from = service->output().size();
  // A touch after the restart is written to the fresh (empty) server.
  bool written = eventually(
      [&] {
        auto out = service->output();
        for (const auto& line :
             lines_with(std::string_view(out).substr(from), "Deposit address accounts: [")) {
          auto key = touched_key(line);
          auto a =
              std::find_if(accounts.begin(), accounts.end(), [&](const auto& x) { return x.pubkey == key; });
          if (a != accounts.end() &&
              redis_cli(redis.url(), {"EXISTS", "deposit_addresses:" + a->owner})[0] == "1")
            return true;
        }
        return false;
      },
      30s);
  EXPECT_TRUE(written) << service->output().substr(from);
}

// A Redis that cannot be reached costs the pipeline little: with a Redis URL whose every connect is
// left unanswered (a full accept queue), and with the service's own Redis frozen for a span, the
// slots go on being completed, the refreshes failing as logged, each at once once the pool knows.
TEST(Faults, AnUnreachableOrFrozenRedisLeavesThePipelineAtItsPace) {
  struct Case {
    const char* name;
    bool frozen;          // else never answering
    std::string failure;  // in the refreshes' failure lines
  };
  for (const Case& tc :
       {Case{"never answering", false, "Failed to get Redis connection: connecting timed out after"},
        Case{"frozen", true, "timed out after"}}) {
    SCOPED_TRACE(tc.name);
    korbal::testing::FullListener full;
    std::optional<PrivateRedis> redis;
    if (tc.frozen) redis.emplace();
    // Neither case's service writes to the shared Redis; database 13 is left to the mirror test,
    // which reads it while this one would empty it.
    Pipeline p(14);
    p.start_chain(quick_chain_arguments({"--seed", "23"}));
    Pipeline::ServiceOptions options;
    options.redis_url = tc.frozen ? redis->url() : "redis://" + full.address() + "/";
    options.log_level = "debug";
    auto service = p.start_service(options);
    ASSERT_TRUE(service) << service.error().debug();
    // The start-up load ends within about one connect timeout, not after the kernel's retries.
    ASSERT_TRUE(service->wait_for_line("Initial deposit address load complete: ", 30s)) << service->output();
    ASSERT_TRUE(service->wait_for_line("Starting from slot", 30s)) << service->output();
    std::size_t from = service->output().size();
    if (tc.frozen) redis->freeze();
    const auto rows = read_block_states(p.db);
    const std::uint64_t last_before = rows.empty() ? 999 : rows.rbegin()->first;
    ASSERT_TRUE(wait_for_line_after(*service, from, "Skipping deposit address account ", 60s))
        << service->output();
    // Far more slots than the 64 blocks in flight that a hung refresh each used to hold.
    const std::uint64_t last = last_before + 100;
    EXPECT_TRUE(eventually(
        [&] {
          auto now = read_block_states(p.db);
          return !now.empty() && now.rbegin()->first >= last && !first_missing_row(now, last);
        },
        90s));
    expect_completed_through(p.db, last);
    const auto out = service->output().substr(from);
    const auto skipped = lines_with(out, "Skipping deposit address account ");
    ASSERT_FALSE(skipped.empty());
    EXPECT_NE(out.find(tc.failure), std::string::npos) << skipped.front();
    EXPECT_TRUE(service->running());
    if (tc.frozen) redis->thaw();
  }
}

// Holds a write lock on the database for `hold` (or until `released` is ready, if given), from a
// connection of this process; with `readers_too`, one that keeps readers out as well (as a backup
// may). `taken` is set once the lock is held.
void lock_database(const std::filesystem::path& db, std::chrono::milliseconds hold,
                   std::promise<void>* taken = nullptr, bool readers_too = false,
                   std::future<void>* released = nullptr) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(handle, 5000);
  if (readers_too) {
    ASSERT_EQ(sqlite3_exec(handle, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ASSERT_EQ(sqlite3_exec(handle, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(handle);
  if (taken) taken->set_value();
  if (released)
    released->wait_for(hold);
  else
    std::this_thread::sleep_for(hold);
  EXPECT_EQ(sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
}

TEST(Faults, ADatabaseLockedLongerThanTheBusyTimeoutHoldsTheRowsUntilItIsFree) {
  Pipeline p(14);
  p.start_chain(quick_chain_arguments({"--seed", "23"}));
  auto service = p.start_service();
  ASSERT_TRUE(service) << service.error().debug();
  p.wait_for_rows(3, 30s);
  lock_database(p.db, 7s);  // the service waits 5 s per try
  // Whichever write met the lock first (a listing's "Pending" rows or a slot's final row) is
  // named in a warning and tried again.
  auto warned = service->wait_for_line("database is locked", 5s);
  ASSERT_TRUE(warned) << service->output();
  EXPECT_THAT(*warned, ::testing::HasSubstr(" warning "));
  std::uint64_t last_refused = 0;
  // "... for slot N: ..." or "... slots A-N (...) as pending ...".
  const std::regex named(R"((?:for slot |slots \d+-)(\d+))");
  for (const auto& line : lines_with(service->output(), "database is locked")) {
    std::smatch found;
    if (std::regex_search(line, found, named))
      last_refused = std::max<std::uint64_t>(last_refused, std::stoull(found[1].str()));
  }
  ASSERT_GT(last_refused, 0u);
  // Once the database is free every slot through them and beyond gets its row.
  EXPECT_TRUE(eventually(
      [&] {
        auto rows = read_block_states(p.db);
        return !rows.empty() && !first_missing_row(rows, last_refused + 5);
      },
      30s))
      << service->output();
  expect_completed_through(p.db, last_refused + 5);
  EXPECT_TRUE(service->running());
}

TEST(Faults, AnEndpointThatFailsEveryBlockForAMinuteLosesNoSlot) {
  constexpr std::uint64_t slot_count = 200;
  Pipeline p(14);
  p.start_chain({"--pregenerated", std::to_string(slot_count), "--transactions", "12", "--watched-share",
                 "0.35", "--deposit-accounts", "4", "--seed", "24", "--failing-blocks-ms", "60000"});
  auto service = p.start_service();
  ASSERT_TRUE(service) << service.error().debug();
  ASSERT_TRUE(service->wait_for_line("from every endpoint (round 1)", 30s)) << service->output();
  auto rows = p.wait_for_rows(slot_count, 150s);
  for (std::uint64_t s = 1000; s < 1000 + slot_count; ++s)
    EXPECT_EQ(rows[s].status, "Completed") << "slot " << s << ": " << rows[s].error_message.value_or("");
  EXPECT_TRUE(service->running());
}

// A restart whose resume lookup meets a database locked past its busy timeout waits for it and
// resumes after the stored slot: nothing below it is listed again, whatever --start-slot says.
TEST(Faults, ARestartWithTheDatabaseLockedResumesWhereTheLastRunStopped) {
  Pipeline p(14);
  p.start_chain(quick_chain_arguments({"--seed", "25"}));
  {
    auto first = p.start_service();
    ASSERT_TRUE(first) << first.error().debug();
    p.wait_for_rows(5, 60s);
    first->stop();
    ASSERT_TRUE(first->wait_exit(10s));
  }
  const auto completed = completed_slots(read_block_states(p.db));
  ASSERT_FALSE(completed.empty());
  const std::uint64_t stored = *completed.rbegin();

  std::promise<void> taken;
  std::promise<void> release;
  auto released = release.get_future();
  // Held until the service has met it in its lookup, however long an instrumented build takes.
  std::jthread locker([&] { lock_database(p.db, 90s, &taken, true, &released); });
  ASSERT_EQ(taken.get_future().wait_for(30s), std::future_status::ready);
  auto second = p.start_service();  // with --start-slot 999
  std::optional<std::string> retried;
  if (second) retried = second->wait_for_line("Could not read where the last run stopped", 60s);
  release.set_value();
  locker.join();
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_TRUE(retried) << second->output();
  auto started = second->wait_for_line("Indexer start: ", 60s);
  ASSERT_TRUE(started) << second->output();
  EXPECT_THAT(*started, ::testing::HasSubstr("source=sqlite, start_slot=" + std::to_string(stored) + ","));
  EXPECT_TRUE(second->running());
}

}  // namespace
}  // namespace korbal::e2e
