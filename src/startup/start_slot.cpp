/*
 * Picks the slot the poller starts from and logs the choice. determine_start_slot tries the
 * database, then the configured slot, then the chain, and stops at the first that gives one;
 * choose_start_slot wraps it, reads the chain's slot again and packs the start with the pending
 * slots. A failed database lookup ends the choice, whereas a failed slot request is either
 * repeated or changes only the logged figures.
 */
#include "startup/start_slot.hpp"

#include <vector>

#include "korbal_base/log.hpp"
#include "korbal_base/sleep.hpp"
#include "store/slot_state_store.hpp"

namespace korbal::indexer {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static auto logger = korbal::log::target("korbal_program_indexer");
  return logger;
}

boost::asio::awaitable<std::uint64_t> latest_slot_until_answered(SlotSource& rpc_pool,
                                                                 const LatestSlotRetry& retry) {
  for (unsigned round = 0;; ++round) {
    auto slot = co_await rpc_pool.get_slot();
    if (slot) co_return *slot;
    // With the default warn_every of 30 this warns on rounds 0, 30, 60 and so on, so with 1000 ms
    // pauses at most about once every 30 s. warn_every is the divisor and must not be 0.
    if (round % retry.warn_every == 0)
      log()->warn("No RPC endpoint gave the latest slot; asking again every {} ms: {}", retry.pause.count(),
                  slot.error().debug());
    auto pause = sleep_for(retry.pause);
    co_await std::move(pause);
  }
}

}  // namespace

boost::asio::awaitable<StartSlotResult<StartSlotChoice>> determine_start_slot(
    std::optional<std::uint64_t> start_slot, std::string sqlite_path, std::string db_commitment,
    SlotSource& rpc_pool, std::size_t endpoint_count, bool resume_from_db, LatestSlotRetry retry,
    ResumeLookupRetry resume_retry) {
  if (resume_from_db) {
    // Both strings are captured by reference and copied again for each try, so they must not be
    // moved from before the retries are over.
    auto lookup = [&] { return read_resume_point(sqlite_path, db_commitment); };
    auto stored = co_await with_database_retries<ResumePoint>("read where the last run stopped from",
                                                              sqlite_path, resume_retry, lookup);
    if (!stored)
      co_return std::unexpected(StartSlotFailure{
          stored.error().unopenable ? "failed to init sqlite" : "failed to choose the start slot",
          std::move(stored.error().error)});
    if (stored->slot) co_return StartSlotChoice{stored->slot, "sqlite", std::move(stored->pending)};
  }
  // This tests whether a slot was given, not its value, so a configured slot 0 still counts as an
  // override.
  if (start_slot) co_return StartSlotChoice{start_slot, "override", {}};
  if (endpoint_count == 0) co_return StartSlotChoice{std::nullopt, "latest", {}};
  // Awaited in a statement of its own: the choice holds a vector (see runtime.hpp on g++ 12).
  const std::uint64_t latest = co_await latest_slot_until_answered(rpc_pool, retry);
  co_return StartSlotChoice{latest, "latest", {}};
}

boost::asio::awaitable<StartSlotResult<std::optional<StartPoint>>> choose_start_slot(
    std::optional<std::uint64_t> start_slot, std::string sqlite_path, std::string db_commitment,
    SlotSource& rpc_pool, std::size_t endpoint_count, bool resume_from_db, LatestSlotRetry retry,
    ResumeLookupRetry resume_retry) {
  auto chosen = co_await determine_start_slot(start_slot, std::move(sqlite_path), std::move(db_commitment),
                                              rpc_pool, endpoint_count, resume_from_db, retry, resume_retry);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  StartSlotChoice& choice = *chosen;
  // An empty optional within a successful result keeps this case apart from a failed lookup;
  // run_startup turns it into a fatal message of its own.
  if (!choice.slot) co_return std::optional<StartPoint>{};
  // This reading serves the log line alone: its failure is not reported and the start slot stays
  // as chosen. For a start of 500 from "sqlite", a failed reading logs latest_slot=0 and behind=0.
  auto latest_reading = co_await rpc_pool.get_slot();
  const std::uint64_t start = *choice.slot;
  // With the source "latest" the first reading stands in for a failed second one.
  std::uint64_t latest =
      latest_reading ? *latest_reading : (std::string_view(choice.source) == "latest" ? start : 0);
  // The subtraction is unsigned and would wrap if the endpoint lags behind the start: with start
  // 120, a latest of 150 gives 30 and a latest of 100 gives 0.
  std::uint64_t behind = latest >= start ? latest - start : 0;
  log()->info("Indexer start: source={}, start_slot={}, latest_slot={}, behind={}", choice.source, start,
              latest, behind);
  if (!choice.pending.empty())
    log()->info("Revisiting {} slots left pending below slot {}", choice.pending.size(), start);
  co_return std::optional<StartPoint>(StartPoint{start, std::move(choice.pending)});
}

}  // namespace korbal::indexer
