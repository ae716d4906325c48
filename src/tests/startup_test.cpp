#include "startup/startup.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include <sqlite3.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korbal_test/async.hpp"
#include "korbal_test/log_capture.hpp"
#include "korbal_test/temp_dir.hpp"
#include "store/slot_state_store.hpp"

namespace korbal::indexer {
namespace {

using korbal::testing::run_async;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// How a long-running task of the fake ends.
enum class Ends { Never, Returns, Throws };

asio::awaitable<void> long_running(Ends how) {
  if (how == Ends::Throws) throw std::runtime_error("lost the socket");
  if (how == Ends::Returns) co_return;
  // Until cancelled.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

// Records every call in order; each step's outcome is set by the test.
class FakeComponents : public Components {
 public:
  std::vector<std::string> calls;
  std::vector<Result<std::uint64_t>> slot_answers;  // taken in order, the last one repeats
  StepResult<> publisher = {};
  StepResult<> redis = {};
  Result<std::uint64_t> load = 3;
  std::vector<std::uint64_t> revisit;  // handed to the poller
  // The parser returns at once unless a test says otherwise; the others run until cancelled.
  Ends refresh_ends = Ends::Never, poller_ends = Ends::Never, parser_ends = Ends::Returns;
  std::map<std::string, JoinHandle> spawned;

  asio::awaitable<Result<std::uint64_t>> get_slot() override {
    calls.push_back("get_slot");
    auto answer = slot_answers.at(std::min(slot_index_++, slot_answers.size() - 1));
    co_return answer;
  }
  void create_rpc_pool(std::vector<std::string> urls) override {
    calls.push_back("rpc_pool " + std::to_string(urls.size()));
  }
  asio::awaitable<StepResult<>> create_publisher(std::string amqp, std::string exchange) override {
    calls.push_back("publisher " + amqp + " " + exchange);
    co_return publisher;
  }
  void create_block_channel() override { calls.push_back("block_channel"); }
  StepResult<> create_redis_pool(std::string url) override {
    calls.push_back("redis_pool " + url);
    return redis;
  }
  asio::awaitable<Result<std::uint64_t>> initial_load() override {
    calls.push_back("initial_load");
    co_return load;
  }
  JoinHandle spawn_refresh(std::uint64_t secs) override {
    calls.push_back("refresh " + std::to_string(secs));
    return start("refresh", refresh_ends);
  }
  JoinHandle spawn_poller(StartPoint start_point, SqlitePool, std::string commitment) override {
    calls.push_back("poller " + std::to_string(start_point.slot) + " " + commitment);
    revisit = std::move(start_point.revisit);
    return start("poller", poller_ends);
  }
  JoinHandle spawn_parser(SqlitePool, std::string commitment) override {
    calls.push_back("parser " + commitment);
    return start("parser", parser_ends);
  }

  void use(asio::any_io_executor executor) { executor_ = std::move(executor); }

 private:
  JoinHandle start(const std::string& name, Ends how) {
    JoinHandle handle = spawn(executor_, long_running(how), name, TaskKind::LongRunning);
    spawned.insert_or_assign(name, handle);
    return handle;
  }

  std::size_t slot_index_ = 0;
  asio::any_io_executor executor_;
};

class Startup : public ::testing::Test {
 public:
  Startup() {
    config_.rpc_urls = {"http://first", "http://second"};
    config_.amqp_url = "amqp://broker";
    config_.events_exchange_name = "events";
    config_.sqlite_path = (dir_ / "state.db").string();
    config_.db_commitment = "Finalized";
    config_.redis_url = "redis://r";
    fake_.slot_answers = {Result<std::uint64_t>(500)};
  }

  StepResult<> run(ResumeLookupRetry resume_retry = {}) {
    auto task = [](Startup* self, ResumeLookupRetry retry) -> asio::awaitable<StepResult<>> {
      self->fake_.use(co_await asio::this_coro::executor);
      co_return co_await run_startup(self->config_, self->fake_,
                                     LatestSlotRetry{std::chrono::milliseconds(1), 2}, retry);
    };
    return run_async(task(this, resume_retry));
  }

  korbal::testing::TempDir dir_;
  Config config_;
  FakeComponents fake_;
  korbal::testing::LogCapture log_{"korbal_program_indexer"};
};

TEST_F(Startup, RunsEveryStepInOrder) {
  config_.full_gpa_refresh_interval_secs = 60;
  auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().report(), "long-running task parser ended: it returned");
  EXPECT_THAT(fake_.calls, ElementsAre("rpc_pool 2", "publisher amqp://broker events", "block_channel",
                                       "get_slot", "get_slot", "redis_pool redis://r", "initial_load",
                                       "refresh 60", "poller 500 Finalized", "parser Finalized"));
  EXPECT_TRUE(
      log_.contains("INFO", "Indexer start: source=latest, start_slot=500, latest_slot=500, behind=0"));
  EXPECT_TRUE(log_.contains("INFO", "Initial deposit address load complete: 3 accounts"));
  EXPECT_TRUE(std::filesystem::exists(config_.sqlite_path));
}

TEST_F(Startup, IntervalZeroStartsNoRefreshAndAFailedLoadIsLoggedOnly) {
  config_.full_gpa_refresh_interval_secs = 0;
  fake_.load = std::unexpected(Error("RPC request failed", Error("connection refused")));
  ASSERT_EQ(run().error().report(), "long-running task parser ended: it returned");
  for (const auto& call : fake_.calls) EXPECT_THAT(call, ::testing::Not(HasSubstr("refresh")));
  // The outermost message alone.
  EXPECT_TRUE(log_.contains("ERROR", "Failed initial deposit address load: RPC request failed"));
  EXPECT_FALSE(log_.contains("ERROR", "connection refused"));
  EXPECT_EQ(fake_.calls.back(), "parser Finalized");
}

TEST_F(Startup, TheEndOfAnyLongRunningTaskIsFatalAndCancelsTheOthers) {
  config_.full_gpa_refresh_interval_secs = 60;
  struct Case {
    Ends refresh, poller, parser;
    std::string ended;  // the fake's name of the task that ends
    std::string report;
  } cases[] = {
      {Ends::Never, Ends::Throws, Ends::Never, "poller",
       "long-running task poller ended: it threw: lost the socket"},
      {Ends::Never, Ends::Returns, Ends::Never, "poller", "long-running task poller ended: it returned"},
      {Ends::Never, Ends::Never, Ends::Throws, "parser",
       "long-running task parser ended: it threw: lost the socket"},
      {Ends::Returns, Ends::Never, Ends::Never, "refresh",
       "long-running task deposit-address refresh ended: it returned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    fake_.refresh_ends = c.refresh;
    fake_.poller_ends = c.poller;
    fake_.parser_ends = c.parser;
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().report(), c.report);
    // The others were sent cancellation, and end by it.
    ASSERT_EQ(fake_.spawned.size(), 3u);
    for (auto& [name, task] : fake_.spawned) {
      if (name != c.ended) {
        EXPECT_EQ(run_async(task.join()).how, TaskEnd::How::Cancelled) << name;
      }
    }
  }
}

TEST_F(Startup, FatalStepsStopTheSequenceWhereTheyFail) {
  struct Case {
    const char* name;
    std::function<void(Config&, FakeComponents&)> arrange;
    std::string report;
    std::string last_call;
  } cases[] = {
      {"broker",
       [](Config&, FakeComponents& f) {
         f.publisher =
             std::unexpected(Fatal{"[AmqpPublisherClient] Failed to declare exchange", Error("refused")});
       },
       "[AmqpPublisherClient] Failed to declare exchange: refused", "publisher amqp://broker events"},
      {"redis",
       [](Config&, FakeComponents& f) {
         f.redis = std::unexpected(Fatal{"failed to create Redis pool", Error("bad url")});
       },
       "failed to create Redis pool: bad url", "redis_pool redis://r"},
      // With the source "latest" nobody could be asked for the start slot: no RPC request at all.
      {"no rpc urls, latest", [](Config& c, FakeComponents&) { c.rpc_urls.clear(); },
       "no RPC URLs configured", "block_channel"},
      {"no rpc urls, override",
       [](Config& c, FakeComponents&) {
         c.rpc_urls.clear();
         c.start_slot = 7;
       },
       "no RPC URLs configured", "redis_pool redis://r"},
      // A database that cannot be opened stops the start at its lookup, before anything runs, and a
      // URI the same way as a plain path; with resuming off it is the set-up that finds it.
      {"sqlite", [](Config& c, FakeComponents&) { c.sqlite_path = "/nonexistent-korbal-dir/state.db"; },
       "failed to init sqlite: Error occurred while creating a new object: unable to open database file: "
       "/nonexistent-korbal-dir/state.db",
       "block_channel"},
      {"sqlite uri",
       [](Config& c, FakeComponents&) { c.sqlite_path = "file:/nonexistent-korbal-dir/state.db"; },
       "failed to init sqlite: Error occurred while creating a new object: unable to open database file: "
       "file:/nonexistent-korbal-dir/state.db",
       "block_channel"},
      {"sqlite, resume off",
       [](Config& c, FakeComponents&) {
         c.sqlite_path = "/nonexistent-korbal-dir/state.db";
         c.resume_from_db = false;
       },
       "failed to init sqlite: Error occurred while creating a new object: unable to open database file: "
       "/nonexistent-korbal-dir/state.db",
       "refresh 300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config saved = config_;
    fake_.calls.clear();
    fake_.publisher = {};
    fake_.redis = {};
    c.arrange(config_, fake_);
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().report(), c.report);
    EXPECT_EQ(fake_.calls.back(), c.last_call);
    config_ = saved;
  }
}

TEST_F(Startup, BrokerFailureComesBeforeAnyRpcRequest) {
  fake_.publisher = std::unexpected(Fatal{"[AmqpPublisherClient] Failed to declare exchange", Error("x")});
  ASSERT_FALSE(run().has_value());
  EXPECT_THAT(fake_.calls, ElementsAre("rpc_pool 2", "publisher amqp://broker events"));
  EXPECT_FALSE(std::filesystem::exists(config_.sqlite_path));
}

class StartSlot : public Startup {
 protected:
  void completed(std::uint64_t slot, const std::string& label) {
    auto pool = run_async(init_sqlite_pool(config_.sqlite_path));
    ASSERT_TRUE(pool.has_value());
    ASSERT_TRUE(run_async(upsert_block_state(*pool, slot, label, "Completed", {}, {})).has_value());
  }
};

TEST_F(StartSlot, Sources) {
  const Result<std::uint64_t> down = std::unexpected(Error("connection refused"));
  struct Case {
    const char* name;
    bool stored;  // slot 105 completed under "Finalized"
    bool resume;
    std::optional<std::uint64_t> start_slot;
    std::vector<Result<std::uint64_t>> answers;
    std::string line;
  } cases[] = {
      {"sqlite wins over the override",
       true,
       true,
       7,
       {1000},
       "INFO Indexer start: source=sqlite, start_slot=105, latest_slot=1000, behind=895"},
      {"resume off",
       true,
       false,
       7,
       {1000},
       "INFO Indexer start: source=override, start_slot=7, latest_slot=1000, behind=993"},
      {"override above latest",
       false,
       true,
       2000,
       {1000},
       "INFO Indexer start: source=override, start_slot=2000, latest_slot=1000, behind=0"},
      {"override zero",
       false,
       true,
       0,
       {1000},
       "INFO Indexer start: source=override, start_slot=0, latest_slot=1000, behind=1000"},
      {"latest, two readings",
       false,
       true,
       std::nullopt,
       {1000, 1003},
       "INFO Indexer start: source=latest, start_slot=1000, latest_slot=1003, behind=3"},
      {"sqlite, chain down",
       true,
       true,
       std::nullopt,
       {down},
       "INFO Indexer start: source=sqlite, start_slot=105, latest_slot=0, behind=0"},
      {"latest waits for the chain",
       false,
       true,
       std::nullopt,
       {down, down, down, 1000, down},
       "INFO Indexer start: source=latest, start_slot=1000, latest_slot=1000, behind=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korbal::testing::TempDir dir;
    config_.sqlite_path = (dir / "state.db").string();
    if (c.stored) completed(105, "Finalized");
    fake_ = FakeComponents{};
    fake_.slot_answers = c.answers;
    config_.resume_from_db = c.resume;
    config_.start_slot = c.start_slot;
    korbal::testing::LogCapture log("korbal_program_indexer");
    auto chosen = run_async([](Startup* self) -> asio::awaitable<StartSlotResult<std::optional<StartPoint>>> {
      co_return co_await choose_start_slot(self->config_.start_slot, self->config_.sqlite_path, "Finalized",
                                           self->fake_, 2, self->config_.resume_from_db,
                                           LatestSlotRetry{std::chrono::milliseconds(1), 2});
    }(this));
    ASSERT_TRUE(chosen.has_value()) << chosen.error().cause.debug();
    const std::optional<StartPoint>& s = *chosen;
    ASSERT_TRUE(s.has_value());
    std::string line;
    for (const auto& l : log.lines())
      if (l.find("Indexer start: ") != std::string::npos) line = l;
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(std::to_string(s->slot), line.substr(line.find("start_slot=") + 11,
                                                   line.find(", latest") - line.find("start_slot=") - 11));
    if (std::string(c.name) == "latest waits for the chain") {
      EXPECT_TRUE(log.contains("WARN", "connection refused"));
    }
  }
}

TEST_F(StartSlot, ThePendingSlotsAtOrBelowTheResumePointAreRevisitedFirst) {
  completed(105, "Finalized");
  {
    auto pool = run_async(init_sqlite_pool(config_.sqlite_path));
    ASSERT_TRUE(pool.has_value());
    const std::vector<std::uint64_t> listed{100, 103, 105, 110};
    ASSERT_TRUE(run_async(record_pending_slots(*pool, listed, "Finalized")).has_value());
    ASSERT_TRUE(
        run_async(record_pending_slots(*pool, std::vector<std::uint64_t>{101}, "finalized")).has_value());
  }
  (void)run();  // ends when the parser double returns
  EXPECT_TRUE(
      log_.contains("INFO", "Indexer start: source=sqlite, start_slot=105, latest_slot=500, behind=395"));
  EXPECT_TRUE(log_.contains("INFO", "Revisiting 2 slots left pending below slot 105"));
  EXPECT_THAT(fake_.revisit, ElementsAre(100u, 103u));
  EXPECT_THAT(fake_.calls, ::testing::Contains("poller 105 Finalized"));
}

// A stop before the first slot was completed: the run resumes after the highest slot it had
// recorded, and every "Pending" slot is fetched again, so that neither the listed slots nor the
// ones the chain made after them are skipped for a newer latest slot.
TEST_F(StartSlot, WithoutACompletedSlotTheRestartResumesAfterTheHighestRecordedSlot) {
  {
    auto pool = run_async(init_sqlite_pool(config_.sqlite_path));
    ASSERT_TRUE(pool.has_value());
    const std::vector<std::uint64_t> listed{100, 103, 600};
    ASSERT_TRUE(run_async(record_pending_slots(*pool, listed, "Finalized")).has_value());
    ASSERT_TRUE(run_async(upsert_block_state(*pool, 700, "Other", "Failed", std::string("FetchFailed"),
                                             std::string("x")))
                    .has_value());
  }
  (void)run();  // the chain is at 500
  EXPECT_TRUE(
      log_.contains("INFO", "Indexer start: source=sqlite, start_slot=600, latest_slot=500, behind=0"));
  EXPECT_TRUE(log_.contains("INFO", "Revisiting 3 slots left pending below slot 600"));
  EXPECT_THAT(fake_.revisit, ElementsAre(100u, 103u, 600u));

  struct Case {
    const char* label;
    std::optional<std::uint64_t> start_slot;
    bool resume;
    const char* source;
    std::optional<std::uint64_t> slot;
    std::vector<std::uint64_t> revisit;
  };
  for (const Case& c : {Case{"Finalized", 101, true, "sqlite", 600, {100, 103, 600}},
                        Case{"Finalized", 101, false, "override", 101, {}},
                        Case{"Finalized", std::nullopt, false, "latest", 500, {}},
                        // A failed slot is resumed after, and not fetched again.
                        Case{"Other", 101, true, "sqlite", 700, {}}}) {
    auto choice = run_async([&](Startup* self) -> asio::awaitable<StartSlotResult<StartSlotChoice>> {
      co_return co_await determine_start_slot(c.start_slot, self->config_.sqlite_path, c.label, self->fake_,
                                              2, c.resume);
    }(this));
    const std::string which = std::string(c.label) + " " + std::to_string(c.start_slot.value_or(0));
    ASSERT_TRUE(choice.has_value()) << which;
    EXPECT_STREQ(choice->source, c.source) << which;
    EXPECT_EQ(choice->slot, c.slot) << which;
    EXPECT_EQ(choice->pending, c.revisit) << which;
  }
}

// SQLite reads the path: a "file:" URI names the same database as the plain path, so a restart
// resumes where the last run stopped whichever form names it.
TEST_F(StartSlot, AUriPathResumesLikeAPlainOne) {
  korbal::testing::TempDir dir;
  const std::string plain = (dir / "state.db").string();
  config_.sqlite_path = plain;
  completed(20, "Finalized");
  for (const std::string& form : {plain, "file:" + plain, "file://" + plain, "file:" + plain + "?mode=rw",
                                  "file:" + (dir / "fresh.db").string()}) {
    SCOPED_TRACE(form);
    auto choice = run_async([&](Startup* self) -> asio::awaitable<StartSlotResult<StartSlotChoice>> {
      co_return co_await determine_start_slot(100, form, "Finalized", self->fake_, 2, true);
    }(this));
    ASSERT_TRUE(choice.has_value()) << choice.error().cause.debug();
    const bool fresh = form.ends_with("fresh.db");
    EXPECT_STREQ(choice->source, fresh ? "override" : "sqlite");
    EXPECT_EQ(choice->slot, fresh ? 100u : 20u);
  }
  // The fresh one was created by its lookup, as a plain path's is.
  EXPECT_TRUE(std::filesystem::exists(dir / "fresh.db"));
}

TEST_F(StartSlot, ResumeOffOpensNoDatabaseAndOtherLabelsDoNotCount) {
  auto choice = run_async([](Startup* self) -> asio::awaitable<StartSlotResult<StartSlotChoice>> {
    co_return co_await determine_start_slot(4, self->config_.sqlite_path, "Finalized", self->fake_, 2, false);
  }(this));
  ASSERT_TRUE(choice.has_value());
  EXPECT_STREQ(choice->source, "override");
  EXPECT_EQ(choice->slot, 4u);
  EXPECT_FALSE(std::filesystem::exists(config_.sqlite_path));  // the database was not opened

  korbal::testing::TempDir dir;
  config_.sqlite_path = (dir / "state.db").string();
  completed(50, "finalized");
  config_.resume_from_db = true;
  config_.start_slot = std::nullopt;
  korbal::testing::LogCapture log("korbal_program_indexer");
  (void)run();  // ends when the fake parser returns
  EXPECT_TRUE(log.contains("INFO", "source=latest, start_slot=500"));
}

// A lock on the database from a connection of this test that keeps readers out too (as a
// backup may), held until release().
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ~HeldLock() { release(); }
  void release() {
    if (!db_) return;
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A lookup that fails for another reason than "nothing stored yet" (here a database locked past
// its busy timeout of 5 s at every try) is tried again, then stops the start: the service never
// starts somewhere else than where the last run stopped.
TEST_F(StartSlot, AResumeLookupThatKeepsFailingStopsTheStart) {
  completed(500, "Finalized");
  HeldLock lock(config_.sqlite_path);
  config_.start_slot = 100;
  korbal::testing::LogCapture log("korbal_program_indexer");
  auto result = run(ResumeLookupRetry{2, std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().report(), HasSubstr("failed to choose the start slot: could not read where the "
                                                 "last run stopped from " +
                                                 config_.sqlite_path + " after 2 tries"));
  EXPECT_THAT(result.error().report(), HasSubstr("database is locked"));
  std::size_t warned = 0;
  for (const auto& line : log.lines())
    warned += line.starts_with("WARN Could not read where the last run stopped");
  EXPECT_EQ(warned, 1u);
  // Neither the override nor the chain was asked, and nothing was started.
  EXPECT_THAT(fake_.calls, ElementsAre("rpc_pool 2", "publisher amqp://broker events", "block_channel"));
}

// A database that cannot be opened stops the start at once with the set-up's message, not after
// the tries of a step that failed (each of which logs a WARN line): SQLite's open refused the path
// or URI, whatever its result code, or the connection's pragmas found a file that is not a
// database. The resume lookup finds it first; with resuming off, the set-up does. (A database
// whose schema is corrupt: the store's tests.)
TEST_F(StartSlot, ADatabaseThatCannotBeOpenedStopsTheStartAtOnce) {
  const std::string db = config_.sqlite_path;
  const std::string opening = "failed to init sqlite: Error occurred while creating a new object: ";
  struct Case {
    std::string path;
    std::string report;
    bool not_a_database = false;
  } cases[] = {
      {(dir_ / "no-such-dir" / "state.db").string(),
       opening + "unable to open database file: " + (dir_ / "no-such-dir" / "state.db").string()},
      {"file:" + db + "?mode=bogus", opening + "no such access mode: bogus: file:" + db + "?mode=bogus"},
      {"file:" + db + "?vfs=nope", opening + "no such vfs: nope: file:" + db + "?vfs=nope"},
      {"file://otherhost" + db, opening + "invalid uri authority: otherhost: file://otherhost" + db},
      {db, "failed to init sqlite: file is not a database", true},
  };
  const std::vector<std::string> before_lookup{"rpc_pool 2", "publisher amqp://broker events",
                                               "block_channel"};
  const std::vector<std::string> before_setup{"rpc_pool 2", "publisher amqp://broker events", "block_channel",
                                              "get_slot",   "redis_pool redis://r",           "initial_load",
                                              "refresh 300"};
  for (const bool resume : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + (resume ? ", resuming" : ", not resuming"));
      std::filesystem::remove(db);
      if (c.not_a_database) std::ofstream(db) << std::string(4096, 'x');
      config_.sqlite_path = c.path;
      config_.start_slot = 100;
      config_.resume_from_db = resume;
      fake_.calls.clear();
      korbal::testing::LogCapture log("korbal_program_indexer");
      // A failure taken for one that may pass would be tried again at once, after a WARN line.
      auto result = run(ResumeLookupRetry{3, std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().report(), c.report);
      for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("WARN")) << line;
      // Resuming, neither the override nor the chain was asked, and nothing was started; else no
      // poller or parser was.
      EXPECT_EQ(fake_.calls, resume ? before_lookup : before_setup);
      // A URI that SQLite refuses creates no file.
      EXPECT_EQ(std::filesystem::exists(db), c.not_a_database);
    }
  }
}

// A lock that ends while the lookup is still tried is waited for: the start resumes where the last
// run stopped, not from the override.
TEST_F(StartSlot, ALockedDatabaseIsWaitedForAndResumesWhereItStopped) {
  completed(500, "Finalized");
  HeldLock lock(config_.sqlite_path);
  // Held past the first try's busy timeout.
  auto released = std::async(std::launch::async, [&lock] {
    std::this_thread::sleep_for(std::chrono::seconds(7));
    lock.release();
  });
  korbal::testing::LogCapture log("korbal_program_indexer");
  auto choice = run_async(
      [](Startup* self) -> asio::awaitable<StartSlotResult<StartSlotChoice>> {
        co_return co_await determine_start_slot(
            100, self->config_.sqlite_path, "Finalized", self->fake_, 2, true, {},
            ResumeLookupRetry{5, std::chrono::milliseconds(500), std::chrono::milliseconds(1000)});
      }(this),
      std::chrono::seconds(60));
  released.wait();
  ASSERT_TRUE(choice.has_value()) << choice.error().cause.debug();
  EXPECT_STREQ(choice->source, "sqlite");
  EXPECT_EQ(choice->slot, 500u);
  EXPECT_TRUE(log.contains("WARN", "database is locked"));
}

// The set-up with resuming off, so that it is the first step on the database, under a lock that
// keeps it out until the test lets go.
class LockedSetUp : public StartSlot {
 protected:
  LockedSetUp() {
    config_.resume_from_db = false;
    config_.start_slot = 100;
  }
  // The set-up's WARN lines among `lines`.
  long warnings(const std::vector<std::string>& lines) const {
    const std::string warning = "WARN Could not set up the database " + config_.sqlite_path + " (try ";
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(warning); });
  }

  HeldLock lock_{config_.sqlite_path};
};

// The set-up is tried as the lookup is: a lock held past its first tries (each waits out the 5 s
// busy timeout) and then let go is waited for, with a WARN line before each pause, and the
// poller and parser start.
TEST_F(LockedSetUp, ALockHeldPastTheFirstTriesIsWaitedFor) {
  // Let go once the second try has failed.
  auto released = std::async(std::launch::async, [this] {
    log_.wait_until([this](const auto& lines) { return warnings(lines) >= 2; }, std::chrono::seconds(60));
    lock_.release();
  });
  auto result = run(ResumeLookupRetry{5, std::chrono::milliseconds(50), std::chrono::milliseconds(100)});
  released.wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().report(), "long-running task parser ended: it returned");
  EXPECT_EQ(fake_.calls.back(), "parser Finalized");
  EXPECT_EQ(warnings(log_.lines()), 2);
  EXPECT_TRUE(log_.contains("WARN", "(try 1 of 5), trying again in 50 ms: database is locked"));
  EXPECT_TRUE(log_.contains("WARN", "(try 2 of 5), trying again in 100 ms: database is locked"));
}

// A set-up that keeps failing stops the start after its tries, with the set-up's message.
TEST_F(LockedSetUp, ALockHeldPastEveryTryStopsTheStart) {
  auto result = run(ResumeLookupRetry{2, std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().report(), "failed to init sqlite: could not set up the database " +
                                         config_.sqlite_path + " after 2 tries: database is locked");
  EXPECT_EQ(warnings(log_.lines()), 1);
  EXPECT_EQ(fake_.calls.back(), "refresh 300");  // no poller, no parser
}

TEST_F(StartSlot, FirstRunLogsNoWarning) {
  korbal::testing::LogCapture log("korbal_program_indexer");
  auto choice = run_async([](Startup* self) -> asio::awaitable<StartSlotResult<StartSlotChoice>> {
    co_return co_await determine_start_slot(std::nullopt, self->config_.sqlite_path, "Finalized", self->fake_,
                                            2, true);
  }(this));
  ASSERT_TRUE(choice.has_value());
  EXPECT_STREQ(choice->source, "latest");
  EXPECT_EQ(choice->slot, 500u);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace korbal::indexer
