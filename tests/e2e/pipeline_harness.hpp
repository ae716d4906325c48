#pragma once
// One end-to-end run of the service: the simulated chain as a process, the built service as a
// child process on an exchange, queue, Redis database and SQLite file of the test's own, and the
// test's views of what came out (queue, rows, Redis keys, log lines). Every wait has a deadline.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korbal_test/amqp_test_broker.hpp"
#include "korbal_test/eventually.hpp"
#include "korbal_test/service_process.hpp"
#include "korbal_test/simulated_chain_process.hpp"
#include "korbal_test/temp_dir.hpp"

namespace korbal::e2e {

using namespace std::chrono_literals;
using korbal::testing::ServiceProcess;

// A block_states row of the commitment "Finalized".
struct SlotRow {
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> error_message;
};

// The rows that say how a slot ended ("Completed" or "Failed"), by slot; empty while the file
// or its table does not exist.
std::map<std::uint64_t, SlotRow> read_block_states(const std::filesystem::path& db);
// The slots whose row is still "Pending" (listed, not yet finished).
std::set<std::uint64_t> pending_slots(const std::filesystem::path& db);
// The slots of `rows` whose status is "Completed".
std::set<std::uint64_t> completed_slots(const std::map<std::uint64_t, SlotRow>& rows);

using korbal::testing::eventually;

// Runs a program to its end (at most `timeout`) and gives its standard output.
std::string run_program(const std::filesystem::path& executable, std::vector<std::string> arguments,
                        std::chrono::milliseconds timeout = 10s);

// `redis-cli --raw -u URL ARGS...`: the reply's lines.
std::vector<std::string> redis_cli(const std::string& url, std::vector<std::string> arguments);

// The lines of `text` that contain `needle`.
std::vector<std::string> lines_with(std::string_view text, std::string_view needle);
// The first line of the process's standard output that contains `needle` and starts at or after
// byte `from`, once it is there; none at the deadline.
std::optional<std::string> wait_for_line_after(const ServiceProcess& process, std::size_t from,
                                               std::string_view needle, std::chrono::milliseconds timeout);

// "Slot N parsed K envelopes" lines of a log: K by slot.
std::map<std::uint64_t, std::size_t> parsed_envelope_counts(std::string_view log);

// A message body with its time fields (started_at_ms, ended_at_ms) set to 0, compact.
std::string masked_body(const std::string& body);

// The first signature of every transaction of the block of `slot`, asked from the chain.
std::set<std::string> block_signatures(const std::string& chain_url, std::uint64_t slot);

// Whether a message that arrived more than once counts once (by span id) or every time.
enum class Repeats { Once, Counted };

// For every slot of `slots`, how many envelopes of its block are among `messages`: envelopes
// whose transaction id is one of the block's signatures.
std::map<std::uint64_t, std::size_t> delivered_per_slot(
    const std::string& chain_url, const std::set<std::uint64_t>& slots,
    const std::vector<korbal::testing::ReceivedMessage>& messages, Repeats repeats = Repeats::Once);

// A loopback port where nothing listens.
int refused_port();

// A private redis-server on a free loopback port, for tests that stop it.
class PrivateRedis {
 public:
  explicit PrivateRedis(std::vector<std::string> extra_arguments = {});
  // Stops it; start() brings a fresh, empty one up on the same port.
  void stop();
  void start();
  // Stops it answering (SIGSTOP) with its connections left open, and lets it go on (SIGCONT).
  void freeze();
  void thaw();
  const std::string& url() const { return url_; }
  int port() const { return port_; }

 private:
  std::vector<std::string> extra_;
  int port_;
  std::string url_;
  std::optional<ServiceProcess> server_;
};

// The simulated chain options of a short, quick run: a new small block every 100 ms from slot
// 1000, about a third of the transactions touching the watched programs.
std::vector<std::string> quick_chain_arguments(std::vector<std::string> more = {});

class Pipeline {
 public:
  // `redis_db`: the test's own database on the test Redis (12 to 15), emptied here. The queue is
  // bound before the service starts, so it holds every message published.
  explicit Pipeline(int redis_db, korbal::testing::TestBroker::QueueKind queue_kind =
                                      korbal::testing::TestBroker::QueueKind::Classic);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Starts the simulated chain (fails the test when it does not come up).
  void start_chain(std::vector<std::string> arguments);
  const std::string& chain_url() const { return chain_->url; }

  struct ServiceOptions {
    std::string rpc_urls;   // empty: the chain
    std::string amqp_url;   // empty: the test broker
    std::string redis_url;  // empty: the test's database
    std::vector<std::string> extra_arguments;
    std::string log_level = "info";
    std::optional<std::uint64_t> start_slot = 999;  // none: the chain's latest slot
  };
  // The service with --start-slot 999 (so it follows the chain from slot 1000) and a refresh
  // interval of an hour (so only the start-up load and block touches write Redis).
  Result<ServiceProcess> start_service(ServiceOptions options);
  Result<ServiceProcess> start_service() { return start_service(ServiceOptions{}); }

  // Waits until `count` slots from 1000 on have their final rows; those rows.
  std::map<std::uint64_t, SlotRow> wait_for_rows(std::size_t count, std::chrono::milliseconds timeout);
  // Every message now in the queue (waits `quiet` for late ones; fails the test when the queue is
  // still not quiet after 120 s).
  std::vector<korbal::testing::ReceivedMessage> drain_queue(std::chrono::milliseconds quiet = 1500ms);

  korbal::testing::TempDir dir;
  std::string exchange;
  std::string queue;
  std::string redis_url;
  std::filesystem::path db;
  korbal::testing::TestBroker broker;

 private:
  std::optional<korbal::testing::SimulatedChainProcess> chain_;
};

}  // namespace korbal::e2e
