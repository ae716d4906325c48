#pragma once
// The start-up sequence: builds every long-lived client, pool and channel in a fixed order,
// chooses the start slot, runs the first deposit-address load, starts the long-running tasks
// and watches them. The service's work is the poller, the parser and the refresh running for
// ever, so the end of any of them, however it ends, is fatal: the others are cancelled and the
// process reports which task ended and why, and exits with status 101.
//
// The neighbours it builds and starts stand behind `Components`, so that `main` wires the real
// ones and tests wire doubles.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "korbal_base/error.hpp"
#include "korbal_base/task.hpp"
#include "startup/start_slot.hpp"
#include "store/sqlite_pool.hpp"

namespace korbal {
class Runtime;
}  // namespace korbal

namespace korbal::indexer {

// A failure that stops the process: the failed step's fixed message and, except for a few
// steps, the error that caused it.
struct Fatal {
  std::string message;
  std::optional<Error> cause;

  // The report written to standard error: the message, ": " and the cause's debug text.
  std::string report() const { return cause ? message + ": " + cause->debug() : message; }
};

template <class T = void>
using StepResult = std::expected<T, Fatal>;

class Components : public SlotSource {
 public:
  // The RPC pool over `rpc_urls`, in order. Sends nothing and cannot fail.
  virtual void create_rpc_pool(std::vector<std::string> rpc_urls) = 0;
  // The event publisher: connects to the broker and declares the durable fanout exchange.
  virtual boost::asio::awaitable<StepResult<>> create_publisher(std::string amqp_url,
                                                                std::string events_exchange_name) = 0;
  // The channel that carries fetched blocks from the poller to the parser.
  virtual void create_block_channel() = 0;
  // The Redis pool; checks the URL and connects to nobody.
  virtual StepResult<> create_redis_pool(std::string redis_url) = 0;
  // The full deposit-address load through the pool's endpoints, the first URL first while it
  // serves; the number of accounts.
  virtual boost::asio::awaitable<Result<std::uint64_t>> initial_load() = 0;
  // The periodic deposit-address refresh, through the same endpoints.
  virtual JoinHandle spawn_refresh(std::uint64_t interval_secs) = 0;
  // The block poller: the slots to revisit first, then those after the start slot; it records
  // its slots in `sqlite_pool` under `db_commitment`.
  virtual JoinHandle spawn_poller(StartPoint start, SqlitePool sqlite_pool, std::string db_commitment) = 0;
  // The parser task, with the publisher, the channel's receiving end and the Redis pool.
  virtual JoinHandle spawn_parser(SqlitePool sqlite_pool, std::string db_commitment) = 0;
};

// Runs the sequence from the RPC pool on (the options are read already). Returns with the fatal
// failure of a step, or once a long-running task has ended: then with the fatal failure
// "long-running task <name> ended: <how>" (<how> as TaskEnd::describe gives it), after sending
// cancellation to the other long-running tasks.
boost::asio::awaitable<StepResult<>> run_startup(const Config& config, Components& components,
                                                 LatestSlotRetry retry = {},
                                                 ResumeLookupRetry resume_retry = {});

// The whole process: `.env`, logging, options, a runtime, the sequence on it with the components
// that `make_components` builds, then the runtime shut down (every task cancelled and waited
// for) before the fatal report goes to standard error. Never returns: the status is 101 for a
// fatal failure (the sequence returns no other way).
[[noreturn]] void run_process(int argc, char** argv,
                              const std::function<std::unique_ptr<Components>(Runtime&)>& make_components);

}  // namespace korbal::indexer
