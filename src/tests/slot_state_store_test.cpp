/*
 * Checks the functions that keep one row per slot and commitment in the block_states table of a
 * SQLite file: set-up, row writes, pending rows, the resume point read at a start, and the pool
 * beneath them. Tests write through the coroutines under test, run to their end with run_async,
 * and then look at the file through a second, plain connection, so what is compared is what
 * reached the database. Reads of the resume point go by path, not through the pool that wrote.
 * Later tests damage or lock the file to see how failures to open are told apart from failures
 * that may pass.
 */
#include "store/slot_state_store.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>

#include "korbal_base/task.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/temp_dir.hpp"

namespace korbal::indexer {
namespace {

using korbal::testing::run_async;

// The two error columns may be NULL and so are optional; the other three are expected to hold a
// value.
struct Row {
  std::string status;
  std::optional<std::string> error, error_message;
  std::string created_at, updated_at;
};

// Reads the database with a plain connection of its own, as an operator would.
class Db {
 public:
  explicit Db(const std::filesystem::path& path) { sqlite3_open(path.c_str(), &db_); }
  ~Db() { sqlite3_close(db_); }
  // ASSERT_EQ returns from this helper alone: the test is marked as failed, but the caller carries
  // on with its next line.
  void exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }
  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    // Copied into a string before the finalize below, which ends the life of SQLite's text
    // pointer.
    std::string out = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)
                          ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                          : "<none>";
    sqlite3_finalize(st);
    return out;
  }
  // Slot and commitment form the primary key, so one step finds the row or shows there is none.
  // The slot is signed as in SQLite: one from 2^63 up must be cast by the caller.
  std::optional<Row> row(long long slot, const std::string& commitment) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_,
                       "SELECT status, error, error_message, created_at, updated_at FROM block_states "
                       "WHERE slot = ?1 AND commitment = ?2",
                       -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, slot);
    sqlite3_bind_text(st, 2, commitment.c_str(), -1, SQLITE_TRANSIENT);
    std::optional<Row> out;
    if (sqlite3_step(st) == SQLITE_ROW) {
      // Keeps NULL apart from an empty text, which the tests on absent error texts depend on.
      auto col = [&](int i) -> std::optional<std::string> {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
        return reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      };
      // The dereferenced columns must not be NULL: status is declared NOT NULL, and the two times
      // have defaults that an insert leaving them out picks up.
      out = Row{*col(0), col(1), col(2), *col(3), *col(4)};
    }
    sqlite3_finalize(st);
    return out;
  }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class SlotStateStore : public ::testing::Test {
 protected:
  std::string path() const { return (dir_ / "block_states.db").string(); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A test that
  // calls this and drops the result gets a database that is set up, with the pool handle gone
  // again.
  SqlitePool init() {
    auto pool = run_async(init_sqlite_pool(path()));
    EXPECT_TRUE(pool.has_value()) << pool.error().error.debug();
    return *pool;
  }
  void upsert(const SqlitePool& pool, std::uint64_t slot, const std::string& commitment,
              const std::string& status, std::optional<std::string> error = {},
              std::optional<std::string> message = {}) {
    auto r = run_async(upsert_block_state(pool, slot, commitment, status, error, message));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
  }
  // Reduces the failure to its Error and drops the unopenable flag; tests that check the flag call
  // read_resume_point themselves.
  Result<ResumePoint> resume_point(const std::string& commitment) {
    auto point = run_async(read_resume_point(path(), commitment));
    if (!point) return std::unexpected(std::move(point.error().error));
    return std::move(*point);
  }
  // The resume slot alone.
  Result<std::optional<std::uint64_t>> lookup(const std::string& commitment) {
    auto point = resume_point(commitment);
    if (!point) return std::unexpected(point.error());
    return point->slot;
  }
  void pending(const SqlitePool& pool, std::vector<std::uint64_t> slots, const std::string& commitment) {
    auto r = run_async(record_pending_slots(pool, slots, commitment));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
  }

  // Declared before locker_, so it is destroyed after it: a lock still held is released and its
  // file closed before the directory object goes.
  korbal::testing::TempDir dir_;
  std::optional<Db> locker_;  // a connection of the test's own that holds a lock
};

TEST_F(SlotStateStore, FirstRunLookupCreatesAnEmptyFileAndFindsNothing) {
  auto r = lookup("Finalized");
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  // Finding nothing is a success that holds no slot, not an error; a first start has to be able to
  // go on from it.
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(path()));
}

TEST_F(SlotStateStore, SetupCreatesTheTableInWalModeAndKeepsExistingRows) {
  auto pool = init();
  // One connection is left idle after the set-up, ready for the first write.
  EXPECT_EQ(pool.idle_connections(), 1u);
  upsert(pool, 7, "Finalized", "Completed");
  Db db(path());
  // WAL mode is recorded in the file itself, so this separate connection sees it without setting
  // it.
  EXPECT_EQ(db.text("PRAGMA journal_mode"), "wal");
  // SQLite keeps the CREATE TABLE text as it was written, without "IF NOT EXISTS" and the ";".
  EXPECT_EQ(db.text("SELECT sql FROM sqlite_master WHERE name = 'block_states'"),
            "CREATE TABLE block_states (\n"
            "                slot INTEGER NOT NULL,\n"
            "                commitment TEXT NOT NULL,\n"
            "                status TEXT NOT NULL,\n"
            "                error TEXT,\n"
            "                error_message TEXT,\n"
            "                created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
            "                updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
            "                PRIMARY KEY (slot, commitment)\n"
            "            )");
  init();  // a second start
  EXPECT_TRUE(db.row(7, "Finalized").has_value());
}

TEST_F(SlotStateStore, UpsertKeepsErrorTextsUntilReplaced) {
  auto pool = init();
  Db db(path());
  upsert(pool, 10, "Finalized", "Completed");
  auto fresh = db.row(10, "Finalized");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, "Completed");
  EXPECT_EQ(fresh->error, std::nullopt);
  EXPECT_EQ(fresh->error_message, std::nullopt);
  // SQLite gives CURRENT_TIMESTAMP one value throughout a statement's run, so the two times of a
  // new row match exactly.
  EXPECT_EQ(fresh->created_at, fresh->updated_at);

  upsert(pool, 11, "Finalized", "Failed", "Unknown", "No transactions in block");
  // CURRENT_TIMESTAMP counts whole seconds, so an upsert within the same second would seem to
  // leave updated_at alone. Moving both times far back makes the change visible.
  db.exec(
      "UPDATE block_states SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00' WHERE "
      "slot = 11");
  // No texts are passed, so the status changes and the old texts stay. A Completed row can
  // therefore carry an error, and readers must go by the status.
  upsert(pool, 11, "Finalized", "Completed");
  auto healed = db.row(11, "Finalized");
  EXPECT_EQ(healed->status, "Completed");
  EXPECT_EQ(healed->error, "Unknown");
  EXPECT_EQ(healed->error_message, "No transactions in block");
  EXPECT_EQ(healed->created_at, "2000-01-01 00:00:00");
  EXPECT_NE(healed->updated_at, "2000-01-01 00:00:00");

  upsert(pool, 11, "Finalized", "Failed", "", "");  // empty texts count as absent
  EXPECT_EQ(db.row(11, "Finalized")->error_message, "No transactions in block");
  upsert(pool, 11, "Finalized", "Failed", "Other", "new text");
  EXPECT_EQ(db.row(11, "Finalized")->error, "Other");
  EXPECT_EQ(db.row(11, "Finalized")->error_message, "new text");

  // With no earlier row to keep a text from, an empty one is stored as NULL rather than as "".
  upsert(pool, 12, "Finalized", "Failed", "", "");
  EXPECT_EQ(db.row(12, "Finalized")->error, std::nullopt);
}

// The highest completed slot of the label; without one, its highest slot of any status.
TEST_F(SlotStateStore, LookupTakesTheHighestCompletedSlotOfItsLabelElseItsHighestRow) {
  auto pool = init();
  EXPECT_EQ(*lookup("Finalized"), std::nullopt);  // table there, no rows
  upsert(pool, 100, "Finalized", "Completed");
  upsert(pool, 250, "Finalized", "Completed");
  // Higher than 250 but not completed, so it must not move the resume slot past 250.
  upsert(pool, 300, "Finalized", "Failed", "Unknown", "No transactions in block");
  // Labels are compared with their case: 900 counts for "finalized" and leaves the answer for
  // "Finalized" at 250.
  upsert(pool, 900, "finalized", "Completed");
  upsert(pool, 950, "Other", "Failed");
  EXPECT_EQ(*lookup("Finalized"), 250u);
  EXPECT_EQ(*lookup("finalized"), 900u);
  // This label has no completed row, so its failed slot 950 is the answer.
  EXPECT_EQ(*lookup("Other"), 950u);
  EXPECT_EQ(*lookup("Confirmed"), std::nullopt);
}

TEST_F(SlotStateStore, PendingRowsAreWrittenOnlyWhereNoRowIs) {
  auto pool = init();
  upsert(pool, 5, "Finalized", "Completed");
  upsert(pool, 6, "Finalized", "Failed", "Unknown", "No transactions in block");
  // Slots 5 and 6 have rows and keep them; 7 and 8 are added. The next call adds another row for
  // 7, since the label is part of the key.
  pending(pool, {5, 6, 7, 8}, "Finalized");
  pending(pool, {7}, "Other");
  Db db(path());
  EXPECT_EQ(db.row(5, "Finalized")->status, "Completed");
  EXPECT_EQ(db.row(6, "Finalized")->status, "Failed");
  EXPECT_EQ(db.row(6, "Finalized")->error_message, "No transactions in block");
  auto listed = db.row(7, "Finalized");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, "Pending");
  EXPECT_EQ(listed->error, std::nullopt);
  EXPECT_EQ(listed->error_message, std::nullopt);
  EXPECT_EQ(db.row(7, "Other")->status, "Pending");
  // Listed again (a restart lists it once more): still the same row; the parser's row replaces it.
  pending(pool, {7}, "Finalized");
  upsert(pool, 7, "Finalized", "Completed");
  EXPECT_EQ(db.row(7, "Finalized")->status, "Completed");
  EXPECT_EQ(db.row(7, "Finalized")->error, std::nullopt);
  // Listing a completed slot again must not set it back to Pending, or finished work would be done
  // twice.
  pending(pool, {7, 8}, "Finalized");
  EXPECT_EQ(db.row(7, "Finalized")->status, "Completed");
  // Slots 5, 6, 7 and 8 of "Finalized" and slot 7 of "Other": the repeated listings added nothing.
  EXPECT_EQ(db.text("SELECT count(*) FROM block_states"), "5");
}

TEST_F(SlotStateStore, TheResumePointCarriesThePendingSlotsAtOrBelowIt) {
  auto pool = init();
  upsert(pool, 100, "Finalized", "Completed");
  upsert(pool, 250, "Finalized", "Completed");
  // An old database: no row says "Pending".
  auto old = resume_point("Finalized");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->slot, 250u);
  EXPECT_TRUE(old->pending.empty());

  // 250 already has a Completed row, so nothing is written for it. 260 lies above the resume slot
  // and will be left out of the list.
  pending(pool, {260, 90, 200, 250}, "Finalized");
  pending(pool, {150}, "Other");
  upsert(pool, 120, "Finalized", "Failed", "Unknown", "x");  // a failed slot is not revisited
  auto point = resume_point("Finalized");
  ASSERT_TRUE(point);
  EXPECT_EQ(point->slot, 250u);
  // Of 260, 90 and 200, the two below 250 remain, in ascending order whatever order they were
  // written in. 150 belongs to another label, and 120 is Failed.
  EXPECT_EQ(point->pending, (std::vector<std::uint64_t>{90, 200}));
  // Pending rows alone: resumed after the highest, which is still to be done like the others.
  pending(pool, {170, 140}, "Other");
  auto only_pending = resume_point("Other");
  ASSERT_TRUE(only_pending);
  EXPECT_EQ(only_pending->slot, 170u);
  // 150 was written for this label further up; the resume slot 170 is itself in the list because
  // it is still pending.
  EXPECT_EQ(only_pending->pending, (std::vector<std::uint64_t>{140, 150, 170}));
}

TEST_F(SlotStateStore, AFailedRowWriteIsTriedAgainUntilItIsWritten) {
  int tries = 0;
  std::vector<std::string> failures;
  auto write = [&]() -> asio::awaitable<Result<void>> {
    // Tries 1, 2 and 3 fail and the fourth succeeds, so the warning callback must have run three
    // times, once for each failure.
    if (++tries < 4) co_return fail("database is locked");
    co_return Result<void>{};
  };
  auto warn = [&](const Error& e) { failures.push_back(e.message()); };
  run_async(write_until_done(write, warn,
                             RowWriteRetry{std::chrono::milliseconds(1), std::chrono::milliseconds(4)}));
  EXPECT_EQ(tries, 4);
  EXPECT_EQ(failures, std::vector<std::string>(3, "database is locked"));
}

TEST_F(SlotStateStore, SlotsFrom2To63AreStoredAsNegativeAndReadBack) {
  auto pool = init();
  // SQLite integers are signed 64-bit, so the same bits read as 2^63 + 5 - 2^64 =
  // -9223372036854775803.
  const std::uint64_t big = (1ull << 63) + 5;
  upsert(pool, big, "L", "Completed");
  EXPECT_EQ(Db(path()).text("SELECT slot FROM block_states"), "-9223372036854775803");
  EXPECT_EQ(*lookup("L"), big);
  pending(pool, {big + 1, 2}, "L");
  EXPECT_EQ(Db(path()).row(static_cast<long long>(big + 1), "L")->status, "Pending");
  upsert(pool, 3, "L", "Completed");  // sorts above the negative one
  // The highest slot is chosen by the stored signed value, so 3 beats the far larger unsigned
  // slot.
  EXPECT_EQ(*lookup("L"), 3u);
  // Both the comparison with slot 3 and the sorting are signed: big + 1 is stored as a negative
  // number, so it lies below 3 and comes before 2.
  EXPECT_EQ(resume_point("L")->pending, (std::vector<std::uint64_t>{big + 1, 2}));
}

TEST_F(SlotStateStore, FailuresAreErrors) {
  // SQLite creates a missing file but not a missing folder, so the open itself fails.
  std::string missing_dir = (dir_ / "no-such-dir" / "x.db").string();
  const std::string open_failed =
      "Error occurred while creating a new object: unable to open database file: " + missing_dir;
  auto init_failed = run_async(init_sqlite_pool(missing_dir));
  ASSERT_FALSE(init_failed.has_value());
  EXPECT_TRUE(init_failed.error().unopenable);
  // The reason and the path are in the message itself, which is what the WARN lines show.
  EXPECT_EQ(init_failed.error().error.message(), open_failed);
  EXPECT_EQ(init_failed.error().error.debug(), open_failed);
  EXPECT_EQ(init_failed.error().error.code(), SQLITE_CANTOPEN);

  // Every other user of an unopenable database gets the same text: the row writes.
  auto unopenable_pool = SqlitePool::create(missing_dir);
  // Creating a pool does not report the bad path; the failure shows when work first needs a
  // connection.
  ASSERT_TRUE(unopenable_pool.has_value());
  auto upsert_failed = run_async(
      upsert_block_state(*unopenable_pool, 1, "Finalized", "Completed", std::nullopt, std::nullopt));
  ASSERT_FALSE(upsert_failed.has_value());
  EXPECT_EQ(upsert_failed.error().message(), open_failed);
  const std::uint64_t slots[] = {1, 2};
  auto pending_failed = run_async(record_pending_slots(*unopenable_pool, slots, "Finalized"));
  ASSERT_FALSE(pending_failed.has_value());
  EXPECT_EQ(pending_failed.error().message(), open_failed);

  // A file that cannot be opened is the lookup's failure too, told apart from a read that failed.
  auto unopenable = run_async(read_resume_point(missing_dir, "Finalized"));
  ASSERT_FALSE(unopenable.has_value());
  EXPECT_TRUE(unopenable.error().unopenable);
  EXPECT_EQ(unopenable.error().error.debug(), open_failed);

  // SQLite opens such a file without complaint and notices the content at the first read. Hence
  // the message below has no "creating a new object" prefix and no path.
  std::ofstream(path()) << std::string(4096, 'x');  // not a database
  auto corrupt = run_async(init_sqlite_pool(path()));
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_TRUE(corrupt.error().unopenable);
  EXPECT_EQ(corrupt.error().error.debug(), "file is not a database");
  EXPECT_EQ(corrupt.error().error.code(), SQLITE_NOTADB);
  // Found by the connection's pragmas, so it cannot be opened either: by its code, not its text.
  auto unreadable = run_async(read_resume_point(path(), "Finalized"));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().unopenable);
  EXPECT_EQ(unreadable.error().error.debug(), "file is not a database");
}

// A database whose schema page is corrupt fails the connection's pragmas as well: it cannot be
// opened. (A database locked past its busy timeout can be read later: the start-up's tests.)
TEST_F(SlotStateStore, ACorruptSchemaCannotBeOpened) {
  init();  // its pool gone, the log is checkpointed into the file
  // The schema has to be in the main file: a page left in the log would escape the overwriting
  // below.
  Db(path()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
  std::string image;
  {
    std::ifstream in(path(), std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The fill below writes up to byte 4096, so the image must be at least that long.
  ASSERT_GE(image.size(), 4096u);
  // The first page past the file header: the schema's table.
  std::fill(image.begin() + 100, image.begin() + 4096, '\xff');
  // The temporary stream closes at the end of this statement, so the damaged image is on disk
  // before the lookup opens it.
  std::ofstream(path(), std::ios::binary | std::ios::trunc) << image;
  // A leftover log could supply an intact copy of the first page and hide the damage.
  std::filesystem::remove(path() + "-wal");
  std::filesystem::remove(path() + "-shm");
  auto corrupt = run_async(read_resume_point(path(), "Finalized"));
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_TRUE(corrupt.error().unopenable);
  // The 100-byte file header was left intact, so SQLite still takes the file for a database and
  // reports corruption, not SQLITE_NOTADB.
  EXPECT_EQ(corrupt.error().error.code(), SQLITE_CORRUPT) << corrupt.error().error.debug();
}

// Any failure of SQLite's open itself, whatever its result code, is a database that cannot be
// opened; so is one whose log cannot be opened. A lock met by the connection's pragmas, right
// after the open, is a failure that can end later, for the lookup and the set-up alike.
TEST_F(SlotStateStore, AnOpenThatFailedIsToldFromAConnectionSetUpThatMayLaterSucceed) {
  const std::string missing = (dir_ / "no-such-dir" / "x.db").string();
  const std::string refused = (dir_ / "refused.db").string();
  struct Case {
    const char* name;
    std::string path;
    // Runs once, before the lookup and the set-up of its case; empty where the path alone causes
    // the failure.
    std::function<void()> arrange;
    bool unopenable;
    int code;
    std::string error;
  } cases[] = {
      {"missing folder",
       missing,
       {},
       true,
       SQLITE_CANTOPEN,
       "Error occurred while creating a new object: unable to open database file: " + missing},
      {"unknown mode",
       "file:" + refused + "?mode=bogus",
       {},
       true,
       SQLITE_ERROR,
       "Error occurred while creating a new object: no such access mode: bogus: file:" + refused +
           "?mode=bogus"},
      {"unknown vfs",
       "file:" + refused + "?vfs=nope",
       {},
       true,
       SQLITE_ERROR,
       "Error occurred while creating a new object: no such vfs: nope: file:" + refused + "?vfs=nope"},
      {"another host",
       "file://otherhost" + refused,
       {},
       true,
       SQLITE_ERROR,
       "Error occurred while creating a new object: invalid uri authority: otherhost: file://otherhost" +
           refused},
      // Held past the connection's 5 s busy timeout.
      {"locked", path(),
       [this] {
         init();
         // Kept in the fixture, not in this lambda, so that the lock lasts through both steps.
         locker_.emplace(path());
         // In WAL mode BEGIN EXCLUSIVE alone still lets others read; the exclusive locking mode
         // shuts readers out as well.
         locker_->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE");
       },
       false, SQLITE_BUSY, "database is locked"},
      {"log cannot be opened", path(),
       [this] {
         init();  // a database in WAL mode, whose log goes with its last connection
         ASSERT_FALSE(std::filesystem::exists(path() + "-wal"));
         // A directory under the log's name makes SQLite's attempt to open the log fail, while the
         // database file itself can be opened.
         std::filesystem::create_directory(path() + "-wal");
       },
       true, SQLITE_CANTOPEN, "unable to open database file"},
  };
  // The set-up opens its connection as the lookup does, and tells its failures apart alike.
  auto lookup = [](const std::string& path) -> asio::awaitable<std::optional<DatabaseFailure>> {
    auto point = co_await read_resume_point(path, "Finalized");
    if (point) co_return std::nullopt;
    co_return std::move(point.error());
  };
  auto setup = [](const std::string& path) -> asio::awaitable<std::optional<DatabaseFailure>> {
    auto pool = co_await init_sqlite_pool(path);
    if (pool) co_return std::nullopt;
    co_return std::move(pool.error());
  };
  // The order matters for the last two cases, which share one file: the directory left in place of
  // the log would spoil the locked case if it came first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrange) c.arrange();
    // The unary plus turns both lambdas into plain function pointers, giving the two pairs one
    // type to loop over. It works because neither lambda captures anything.
    for (const auto& [step, run] : {std::pair{"lookup", +lookup}, std::pair{"set-up", +setup}}) {
      SCOPED_TRACE(step);
      auto failed = run_async(run(c.path));
      // A value here is the failure; nullopt would mean that the step had succeeded.
      ASSERT_TRUE(failed.has_value());
      EXPECT_EQ(failed->unopenable, c.unopenable);
      EXPECT_EQ(failed->error.code(), c.code);
      EXPECT_EQ(failed->error.debug(), c.error);
    }
    // Closing the connection drops its lock, which the next case's init() on the same file would
    // otherwise run into.
    locker_.reset();
  }
  // A URI that SQLite refuses creates no file.
  EXPECT_FALSE(std::filesystem::exists(refused));
}

TEST_F(SlotStateStore, NonIntegerSlotIsAnErrorNotASlot) {
  auto pool = init();
  // An INTEGER column keeps a text that it cannot convert. Read as an integer it would become 0,
  // so the lookup has to check the type to avoid resuming from a false slot.
  Db(path()).exec("INSERT INTO block_states (slot, commitment, status) VALUES ('abc', 'L', 'Completed')");
  EXPECT_FALSE(lookup("L").has_value());
}

TEST_F(SlotStateStore, UpsertWaitsOutAShortLock) {
  auto pool = init();
  Db locker(path());
  // Takes the write lock at once, without waiting for a first write, so the lock is held before
  // the upsert starts.
  locker.exec("BEGIN IMMEDIATE");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    locker.exec("COMMIT");
  });
  upsert(pool, 1, "L", "Completed");  // waits for the lock instead of failing
  // The thread uses locker by reference, so it must end before locker is destroyed.
  release.join();
}

// The pool handle is taken by value and lives in the coroutine's frame. The counter is a
// reference, so the caller must wait for this coroutine before the counter goes; it is atomic
// because units may finish on different threads.
asio::awaitable<void> upsert_counting(SqlitePool pool, std::uint64_t slot, std::atomic<int>& ok) {
  auto written = co_await upsert_block_state(pool, slot, "L", "Completed", {}, {});
  if (written) ++ok;
}

asio::awaitable<int> many_upserts_then_a_panic(SqlitePool pool) {
  std::atomic<int> ok = 0;
  std::vector<JoinHandle> handles;
  auto executor = co_await asio::this_coro::executor;
  for (std::uint64_t slot = 0; slot < 12; ++slot)
    handles.push_back(spawn(executor, upsert_counting(pool, slot, ok)));
  for (auto& h : handles) co_await h.join();
  // An exception thrown by the work comes back as the error "Panic" instead of leaving the
  // coroutine. The upsert of slot 99 then shows that the pool still serves.
  auto panicked = co_await pool.run([](sqlite3*) -> Result<void> { throw std::runtime_error("x"); });
  EXPECT_EQ(panicked.error().debug(), "Panic");
  co_await upsert_counting(pool, 99, ok);
  co_return ok.load();
}

TEST_F(SlotStateStore, PoolServesMoreUnitsThanConnectionsAndReplacesAFailedOne) {
  // Creates the table, which the small pool's upserts need; its own pool is dropped at once.
  init();
  auto small = SqlitePool::create(path(), 2);
  ASSERT_TRUE(small);
  // Twelve upserts shared by two connections, plus the one after the exception.
  EXPECT_EQ(run_async(many_upserts_then_a_panic(*small)), 13);
  EXPECT_LE(small->open_connections(), 2u);
  EXPECT_EQ(*lookup("L"), 99u);
}

TEST(SqlitePoolSize, TwiceTheCpusThisProcessMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Picks the first CPU that is already allowed; one outside the present set could be refused.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  std::size_t confined = SqlitePool::default_max_size();
  // Restored before the results are compared, so a wrong size does not leave this thread confined
  // to one CPU.
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(confined, 2u);
  // The size is worked out at each call, not remembered: after 2 for one CPU, the same process
  // gets 16 if it may run on eight.
  EXPECT_EQ(SqlitePool::default_max_size(), 2u * static_cast<std::size_t>(CPU_COUNT(&all)));
}

}  // namespace
}  // namespace korbal::indexer
