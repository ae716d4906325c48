#pragma once
// The steps of start-up on the slot-state database (the resume lookup, the store's set-up),
// tried again while they fail for a reason that waiting may end: a start does not give up at
// once on a database that another process holds locked for a while.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "korbal_base/error.hpp"
#include "store/slot_state_store.hpp"

namespace korbal::indexer {

// How a step on the database that failed for another reason than a database that cannot be
// opened (a lock held past the busy timeout, an I/O error) is tried again before the start gives
// up: `tries` in all, after pauses that double from `first` up to `ceiling`, with a WARN line
// before each pause. By default five tries and four pauses (2, 4, 8 and 16 s): about 30 s in
// all, and about 55 s on a locked database, where each try also waits out the connection's 5 s
// busy timeout. The resume lookup and the set-up are each tried so.
struct ResumeLookupRetry {
  unsigned tries = 5;
  std::chrono::milliseconds first{2000};
  std::chrono::milliseconds ceiling{16000};
};

// Runs `attempt` until it succeeds, fails on a database that cannot be opened (at once: nothing
// about it changes by waiting), or has been tried `retry.tries` times, with the WARN line
// "Could not <doing> <path> (try I of N), trying again in P ms: <error>" before each pause.
// Gives back what the last try gave; after the last try, its error within "could not <doing>
// <path> after N tries".
asio::awaitable<std::optional<DatabaseFailure>> retry_database_step(
    std::string doing, std::string path, ResumeLookupRetry retry,
    std::function<asio::awaitable<std::optional<DatabaseFailure>>()> attempt);

// The same for an attempt that gives a value.
template <class T>
asio::awaitable<std::expected<T, DatabaseFailure>> with_database_retries(
    std::string doing, std::string path, ResumeLookupRetry retry,
    std::function<asio::awaitable<std::expected<T, DatabaseFailure>>()> attempt) {
  std::optional<T> value;
  auto keep = [&]() -> asio::awaitable<std::optional<DatabaseFailure>> {
    auto got = co_await attempt();
    if (!got) co_return std::move(got.error());
    value.emplace(std::move(*got));
    co_return std::nullopt;
  };
  auto failed = co_await retry_database_step(std::move(doing), std::move(path), retry, keep);
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return std::move(*value);
}

// The store's set-up (init_sqlite_pool) tried as above. Its error: the open's own for a database
// that cannot be opened, else the last try's within "could not set up the database <path> after
// N tries".
asio::awaitable<Result<SqlitePool>> init_sqlite_pool_with_retries(std::string sqlite_path,
                                                                  ResumeLookupRetry retry = {});

}  // namespace korbal::indexer
