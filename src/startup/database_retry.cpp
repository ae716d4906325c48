/*
 * Repeats an asynchronous database step, pausing between failures that may pass. The loop sees
 * only an optional failure, where empty means success; with_database_retries keeps a successful
 * try's value beside it and hands it out once the loop returns.
 */
#include "startup/database_retry.hpp"

#include <fmt/format.h>

#include "korbal_base/backoff.hpp"
#include "korbal_base/log.hpp"
#include "korbal_base/sleep.hpp"

namespace korbal::indexer {

asio::awaitable<std::optional<DatabaseFailure>> retry_database_step(
    std::string doing, std::string path, ResumeLookupRetry retry,
    std::function<asio::awaitable<std::optional<DatabaseFailure>>()> attempt) {
  static const auto log = korbal::log::target("korbal_program_indexer");
  Backoff pauses(retry.first, retry.ceiling);
  for (unsigned tried = 1;; ++tried) {
    auto failed = co_await attempt();
    if (!failed || failed->unopenable) co_return failed;
    // With tries = 2 the second failure returns here without a pause; a value of 0 still runs the
    // step once, as the check follows the try.
    if (tried >= retry.tries) {
      failed->error = Error(fmt::format("could not {} {} after {} tries", doing, path, retry.tries),
                            std::move(failed->error));
      co_return failed;
    }
    const auto pause = pauses.next();
    log->warn("Could not {} {} (try {} of {}), trying again in {} ms: {}", doing, path, tried, retry.tries,
              pause.count(), failed->error.debug());
    auto wait = sleep_for(pause);
    co_await std::move(wait);
  }
}

asio::awaitable<Result<SqlitePool>> init_sqlite_pool_with_retries(std::string sqlite_path,
                                                                  ResumeLookupRetry retry) {
  // The path stays in this coroutine's frame while it waits, so every try can copy it afresh
  // through the reference.
  auto attempt = [&sqlite_path] { return init_sqlite_pool(sqlite_path); };
  auto pool = co_await with_database_retries<SqlitePool>("set up the database", sqlite_path, retry, attempt);
  // Only the error goes on; the flag that tells an unopenable database apart is dropped here.
  if (!pool) co_return std::unexpected(std::move(pool.error().error));
  co_return std::move(*pool);
}

}  // namespace korbal::indexer
