#pragma once
// The choice of the start slot: the slot after which the poller begins.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korbal_base/error.hpp"
#include "startup/database_retry.hpp"

namespace korbal::indexer {

// What the start-slot choice needs of the RPC pool: the chain's current slot.
class SlotSource {
 public:
  virtual ~SlotSource() = default;
  virtual boost::asio::awaitable<Result<std::uint64_t>> get_slot() = 0;
};

struct StartSlotChoice {
  std::optional<std::uint64_t> slot;
  const char* source;  // "sqlite", "override" or "latest"
  // With the source "sqlite": the slots at or below `slot` still "Pending", in stored order.
  std::vector<std::uint64_t> pending;
};

// Where the poller begins: the slots to fetch before anything else (left "Pending" by an
// earlier run), then the slots after `slot`.
struct StartPoint {
  std::uint64_t slot = 0;
  std::vector<std::uint64_t> revisit;
};

// Pause between rounds while no endpoint tells the latest slot.
struct LatestSlotRetry {
  std::chrono::milliseconds pause{1000};
  unsigned warn_every = 30;  // rounds between WARN lines, after the first
};

// Why no start slot was chosen: `what` is the start's fatal message ("failed to init sqlite" for
// a database that cannot be opened or is not one, "failed to choose the start slot" for a lookup
// that kept failing), `cause` the lookup's error.
struct StartSlotFailure {
  const char* what;
  Error cause;
};

template <class T>
using StartSlotResult = std::expected<T, StartSlotFailure>;

// Where an earlier run stopped, from the database when `resume_from_db` (source "sqlite": the
// highest completed slot, else the highest slot with a row, with the slots still "Pending" at or
// below it), else `start_slot` (source "override"), else the chain's current slot (source
// "latest"), asked for until an endpoint answers. `endpoint_count` is the number of endpoints
// behind `rpc_pool`: with none there is nobody to ask, and the source "latest" comes without a
// slot. Only a database that has nothing stored yet (no table, no row of the label) lets the
// choice go on to `start_slot` or the chain; a database that cannot be opened (at once, not tried
// again: SQLite's open fails, whatever its reason, or the connection's pragmas find it is not a
// database or a corrupt one), or a lookup that keeps failing otherwise, is the failure, so that
// the service never starts somewhere else than where it stopped.
boost::asio::awaitable<StartSlotResult<StartSlotChoice>> determine_start_slot(
    std::optional<std::uint64_t> start_slot, std::string sqlite_path, std::string db_commitment,
    SlotSource& rpc_pool, std::size_t endpoint_count, bool resume_from_db, LatestSlotRetry retry = {},
    ResumeLookupRetry resume_retry = {});

// The whole choice of start-up: the chosen slot, the latest slot, the INFO line "Indexer
// start: ..." and, when there are pending slots to revisit, the INFO line "Revisiting ...";
// returns the start slot S with those slots. Empty, without a line, when the source is
// "latest" and there is no endpoint to ask; the choice's failure as it came.
boost::asio::awaitable<StartSlotResult<std::optional<StartPoint>>> choose_start_slot(
    std::optional<std::uint64_t> start_slot, std::string sqlite_path, std::string db_commitment,
    SlotSource& rpc_pool, std::size_t endpoint_count, bool resume_from_db, LatestSlotRetry retry = {},
    ResumeLookupRetry resume_retry = {});

}  // namespace korbal::indexer
