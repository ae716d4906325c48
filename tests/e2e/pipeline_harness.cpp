/*
 * Sets up and observes one end-to-end run of the service. A Pipeline ties together a simulated
 * chain, a broker exchange with a bound queue, a Redis database and an SQLite file, and
 * start_service turns these into the service's command line. The free functions then look at the
 * results from outside: rows through a separate read-only connection, log lines from the process
 * output, messages from the queue and blocks fetched from the chain. What takes time is polled
 * through eventually, so a reader that finds nothing yet returns an empty result.
 */
#include "pipeline_harness.hpp"

#include <signal.h>
#include "korbal_test/ports.hpp"

#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "korbal_test/services.hpp"

namespace korbal::e2e {

namespace json = boost::json;
using korbal::testing::ProcessOptions;

namespace {

// Keeps SQL NULL (nullopt) apart from an empty string. The text is copied because SQLite's buffer
// lasts only until the next step or finalize.
std::optional<std::string> column_text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (text == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text));
}

}  // namespace

namespace {

// The rows of the label "Finalized" that `condition` selects, by slot.
std::map<std::uint64_t, SlotRow> read_rows(const std::filesystem::path& db, const char* condition) {
  std::map<std::uint64_t, SlotRow> rows;
  // Callers poll before the service may have created its database, so a missing file counts as no
  // rows.
  if (!std::filesystem::exists(db)) return rows;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails, and that handle must be closed
    // too.
    sqlite3_close(handle);
    return rows;
  }
  // Waits up to 2 s for another connection's lock. If the lock lasts longer, the step below does
  // not return a row, the loop ends and the caller gets the rows read so far.
  sqlite3_busy_timeout(handle, 2000);
  sqlite3_stmt* statement = nullptr;
  // The condition is pasted into the SQL as it is, so it must be fixed text, as both callers pass.
  const std::string query = std::string(
                                "SELECT slot, status, error, error_message FROM block_states WHERE "
                                "commitment = 'Finalized' AND ") +
                            condition + " ORDER BY slot";
  // Preparing fails while the table does not exist, which again gives an empty map.
  if (sqlite3_prepare_v2(handle, query.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW)
      rows[static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0))] = SlotRow{
          column_text(statement, 1).value_or(""), column_text(statement, 2), column_text(statement, 3)};
  }
  // Must come before the close, since sqlite3_close refuses a connection with open statements. A
  // null statement is allowed here.
  sqlite3_finalize(statement);
  sqlite3_close(handle);
  return rows;
}

}  // namespace

// A slot that is only listed is left out, so a slot missing from this map means it has no final
// status yet.
std::map<std::uint64_t, SlotRow> read_block_states(const std::filesystem::path& db) {
  return read_rows(db, "status != 'Pending'");
}

std::set<std::uint64_t> pending_slots(const std::filesystem::path& db) {
  std::set<std::uint64_t> out;
  for (const auto& [slot, row] : read_rows(db, "status = 'Pending'")) out.insert(slot);
  return out;
}

// The set is ordered, so its last element is the highest completed slot.
std::set<std::uint64_t> completed_slots(const std::map<std::uint64_t, SlotRow>& rows) {
  std::set<std::uint64_t> out;
  for (const auto& [slot, row] : rows)
    if (row.status == "Completed") out.insert(slot);
  return out;
}

// Failing to start gives an empty string, and running out of time gives the output so far; both
// also fail the test. The exit status is not checked, so callers judge by the output.
std::string run_program(const std::filesystem::path& executable, std::vector<std::string> arguments,
                        std::chrono::milliseconds timeout) {
  ProcessOptions options;
  options.executable = executable;
  options.arguments = std::move(arguments);
  auto process = ServiceProcess::start(std::move(options));
  if (!process) {
    ADD_FAILURE() << process.error().debug();
    return {};
  }
  if (!process->wait_exit(timeout)) ADD_FAILURE() << executable << " did not end in time";
  return process->output();
}

// With --raw, replies come without quotes or type prefixes, so EXISTS can be compared with "1". No
// output gives an empty vector.
std::vector<std::string> redis_cli(const std::string& url, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"--raw", "-u", url});
  std::string out = run_program("/usr/bin/redis-cli", std::move(arguments));
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    // A last line without a newline is kept, while a final newline adds no empty entry: "a\nb\n"
    // and "a\nb" both give two lines.
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::vector<std::string> lines_with(std::string_view text, std::string_view needle) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;  // only complete lines
    std::string_view line = text.substr(at, end - at);
    if (line.find(needle) != std::string_view::npos) out.emplace_back(line);
    at = end + 1;
  }
  return out;
}

// `from` is a size of the output taken earlier, so lines already printed by then cannot match.
// Returns the first match after it, or nullopt at the timeout.
std::optional<std::string> wait_for_line_after(const ServiceProcess& process, std::size_t from,
                                               std::string_view needle, std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  eventually(
      [&] {
        std::string out = process.output();
        // substr would throw for an offset past the end.
        if (out.size() <= from) return false;
        auto lines = lines_with(std::string_view(out).substr(from), needle);
        if (lines.empty()) return false;
        found = lines.front();
        return true;
      },
      timeout);
  return found;
}

// Reads lines such as "Slot 1005 parsed 7 envelopes" into counts[1005] = 7. Lines of another shape
// are skipped, and a later line for the same slot replaces the earlier count.
std::map<std::uint64_t, std::size_t> parsed_envelope_counts(std::string_view log) {
  std::map<std::uint64_t, std::size_t> counts;
  for (const auto& line : lines_with(log, " envelopes")) {
    auto at = line.find("Slot ");
    if (at == std::string::npos) continue;
    std::uint64_t slot = 0;
    std::size_t count = 0;
    const char* p = line.data() + at + 5;
    const char* end = line.data() + line.size();
    auto [after_slot, e1] = std::from_chars(p, end, slot);
    std::string_view rest(after_slot, static_cast<std::size_t>(end - after_slot));
    if (e1 != std::errc() || !rest.starts_with(" parsed ")) continue;
    // Steps over the 8 characters of " parsed ".
    auto [after_count, e2] = std::from_chars(after_slot + 8, end, count);
    if (e2 != std::errc()) continue;
    counts[slot] = count;
  }
  return counts;
}

// Zeroes the two times so that bodies differing only in them compare equal. A key that is absent
// is not added.
std::string masked_body(const std::string& body) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return "(not a JSON object) " + body;
  auto& o = v.as_object();
  for (const char* key : {"started_at_ms", "ended_at_ms"})
    if (auto* field = o.if_contains(key)) *field = 0;
  return json::serialize(v);
}

// Collects the first signature of each transaction, the key by which delivered_per_slot matches
// messages to slots. The 70 s limit leaves room for curl's three tries of 20 s each and the pauses
// between them.
std::set<std::string> block_signatures(const std::string& chain_url, std::uint64_t slot) {
  std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"getBlock","params":[)" + std::to_string(slot) +
      R"(,{"encoding":"jsonParsed","transactionDetails":"full","maxSupportedTransactionVersion":0}]})";
  // A loaded machine can hold one call up: a few tries, each with a deadline.
  std::string reply = run_program("/usr/bin/curl",
                                  {"-sS", "--max-time", "20", "--retry", "2", "--retry-all-errors", "-H",
                                   "Content-Type: application/json", "--data-binary", request, chain_url},
                                  70s);
  std::set<std::string> out;
  json::error_code ec;
  json::value v = json::parse(reply, ec);
  // An error reply has no such path, so it ends in the failure below just as broken JSON does.
  const json::value* transactions = ec ? nullptr : v.find_pointer("/result/transactions", ec);
  if (transactions == nullptr || !transactions->is_array()) {
    ADD_FAILURE() << "no block for slot " << slot << ": " << reply.substr(0, 200);
    return out;
  }
  for (const auto& t : transactions->as_array())
    if (const auto* s = t.find_pointer("/transaction/signatures/0", ec); s != nullptr && s->is_string())
      out.insert(std::string(s->as_string()));
  return out;
}

// Groups span ids by transaction first, then adds them up over the signatures of each slot's
// block. For a transaction delivered with spans a, a, b, Repeats::Counted adds 3 and otherwise 2.
// A slot without messages still gets an entry of 0.
std::map<std::uint64_t, std::size_t> delivered_per_slot(
    const std::string& chain_url, const std::set<std::uint64_t>& slots,
    const std::vector<korbal::testing::ReceivedMessage>& messages, Repeats repeats) {
  std::map<std::string, std::multiset<std::string>> spans_by_transaction;
  for (const auto& m : messages) {
    json::error_code ec;
    json::value v = json::parse(m.body, ec);
    const json::value* tx = ec ? nullptr : v.find_pointer("/attributes/korbal_tx_id", ec);
    const json::value* span = ec ? nullptr : v.find_pointer("/span_id", ec);
    if (tx == nullptr || !tx->is_string() || span == nullptr || !span->is_string()) {
      ADD_FAILURE() << "a message without transaction or span id: " << m.body;
      continue;
    }
    spans_by_transaction[std::string(tx->as_string())].insert(std::string(span->as_string()));
  }
  std::map<std::uint64_t, std::size_t> delivered;
  for (std::uint64_t slot : slots) {
    std::size_t n = 0;
    for (const auto& signature : block_signatures(chain_url, slot))
      if (auto it = spans_by_transaction.find(signature); it != spans_by_transaction.end())
        n += repeats == Repeats::Counted ? it->second.size()
                                         : std::set<std::string>(it->second.begin(), it->second.end()).size();
    delivered[slot] = n;
  }
  return delivered;
}

int refused_port() {
  return korbal::testing::free_loopback_port();
}

// The port is chosen once, so the URL stays the same through stop() and start(). start() comes
// last because it needs the port and the extra arguments.
PrivateRedis::PrivateRedis(std::vector<std::string> extra_arguments)
    : extra_(std::move(extra_arguments)), port_(refused_port()) {
  url_ = "redis://127.0.0.1:" + std::to_string(port_) + "/";
  start();
}

// Waits for the exit so that a following start() can bind the same port. Does nothing if no server
// is held.
void PrivateRedis::stop() {
  if (!server_) return;
  server_->kill();
  server_->wait_exit(10s);
  server_.reset();
}

// A stopped process keeps its sockets: the kernel still takes connections but nothing answers, so
// clients run into timeouts, where after stop() they are refused.
void PrivateRedis::freeze() {
  if (server_) ::kill(server_->pid(), SIGSTOP);
}

void PrivateRedis::thaw() {
  if (server_) ::kill(server_->pid(), SIGCONT);
}

// With snapshots and the append-only file both off, nothing is saved, and a server started again
// comes up empty.
void PrivateRedis::start() {
  std::vector<std::string> arguments = {"--bind", "127.0.0.1", "--port",       std::to_string(port_),
                                        "--save", "",          "--appendonly", "no"};
  arguments.insert(arguments.end(), extra_.begin(), extra_.end());
  ProcessOptions options;
  options.executable = "/usr/bin/redis-server";
  options.arguments = std::move(arguments);
  auto server = ServiceProcess::start(std::move(options));
  // A fatal assertion returns only from this function; the constructor carries on with no server
  // held.
  ASSERT_TRUE(server) << server.error().debug();
  server_.emplace(std::move(*server));
  ASSERT_TRUE(server_->wait_for_line("Ready to accept connections", 10s)) << server_->output();
}

// The first slot of 1000 is what Pipeline::wait_for_rows counts from, so the two must change
// together.
std::vector<std::string> quick_chain_arguments(std::vector<std::string> more) {
  std::vector<std::string> arguments = {"--first-slot",       "1000", "--block-interval-ms", "100",
                                        "--transactions",     "12",   "--watched-share",     "0.35",
                                        "--deposit-accounts", "4",    "--threads",           "2"};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// Unique names keep runs apart on the shared broker, but the Redis database is chosen by number
// and emptied here, so tests running at the same time need different numbers. `db` is built from
// `dir`, which must therefore be declared before it.
Pipeline::Pipeline(int redis_db, korbal::testing::TestBroker::QueueKind queue_kind)
    : exchange(korbal::testing::unique_name("e2e.events")),
      queue(korbal::testing::unique_name("e2e.queue")),
      redis_url(korbal::testing::redis_url() + std::to_string(redis_db)),
      db(dir / "block_states.db"),
      broker(korbal::testing::amqp_url()) {
  EXPECT_TRUE(broker.declare_exchange(exchange, "fanout", true)) << broker.last_error();
  // Bound before any service starts, because a fanout exchange drops messages published while no
  // queue is bound.
  broker.bind_queue(queue, exchange, queue_kind);
  EXPECT_EQ(redis_cli(redis_url, {"FLUSHDB"}), std::vector<std::string>{"OK"});
}

Pipeline::~Pipeline() {
  broker.delete_queue(queue);
  broker.delete_exchange(exchange);
}

void Pipeline::start_chain(std::vector<std::string> arguments) {
  auto chain = korbal::testing::start_simulated_chain(std::move(arguments), 60s);
  ASSERT_TRUE(chain) << chain.error().debug();
  chain_.emplace(std::move(*chain));
}

// Empty options fall back to this pipeline's own chain, broker and Redis. The caller owns the
// returned process and may start another on the same database to test a restart.
Result<ServiceProcess> Pipeline::start_service(ServiceOptions o) {
  std::vector<std::string> arguments = {"--rpc-urls",
                                        o.rpc_urls.empty() ? chain_url() : o.rpc_urls,
                                        "--amqp-url",
                                        o.amqp_url.empty() ? korbal::testing::amqp_url() : o.amqp_url,
                                        "--events-exchange-name",
                                        exchange,
                                        "--redis-url",
                                        o.redis_url.empty() ? redis_url : o.redis_url,
                                        "--sqlite-path",
                                        db.string(),
                                        "--full-gpa-refresh-interval-secs",
                                        "3600"};
  if (o.start_slot) arguments.insert(arguments.end(), {"--start-slot", std::to_string(*o.start_slot)});
  arguments.insert(arguments.end(), o.extra_arguments.begin(), o.extra_arguments.end());
  ProcessOptions process;
  // Another build of the service may stand in, to measure it against the same tests.
  const char* other = std::getenv("KORBAL_E2E_SERVICE");
  // A variable set to an empty string counts as unset.
  process.executable = other != nullptr && *other != '\0' ? other : KORBAL_INDEXER_BINARY;
  process.arguments = std::move(arguments);
  process.environment = {{"SPDLOG_LEVEL", o.log_level}};
  // The options come from the command line alone.
  process.unset_environment = {
      "RPC_URL",     "RPC_URLS",   "AMQP_URL",       "REDIS_URL",     "EVENTS_EXCHANGE_NAME",
      "SQLITE_PATH", "START_SLOT", "RESUME_FROM_DB", "DB_COMMITMENT", "FULL_GPA_REFRESH_INTERVAL_SECS",
      "NETWORK"};
  process.working_directory = dir.path();
  return ServiceProcess::start(std::move(process));
}

// A count of 6 waits for slots 1000 to 1005. Each slot is checked, not the number of rows, because
// later slots may finish first. The map can hold further slots, and on timeout it is the last one
// read.
std::map<std::uint64_t, SlotRow> Pipeline::wait_for_rows(std::size_t count,
                                                         std::chrono::milliseconds timeout) {
  std::map<std::uint64_t, SlotRow> rows;
  bool done = eventually(
      [&] {
        rows = read_block_states(db);
        for (std::uint64_t s = 1000; s < 1000 + count; ++s)
          if (!rows.contains(s)) return false;
        return true;
      },
      timeout);
  EXPECT_TRUE(done) << "final rows for " << count << " slots from 1000 did not all appear; " << rows.size()
                    << " rows";
  return rows;
}

// Takes batches until one comes back empty after `quiet`. Stop the service first, or new messages
// may keep arriving until the deadline, which fails the test and returns what was taken.
std::vector<korbal::testing::ReceivedMessage> Pipeline::drain_queue(std::chrono::milliseconds quiet) {
  std::vector<korbal::testing::ReceivedMessage> all;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    auto batch = broker.take(queue, 100'000, quiet);
    if (batch.empty()) return all;
    for (auto& m : batch) all.push_back(std::move(m));
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the queue did not go quiet in 120 s (is the service still publishing?)";
      return all;
    }
  }
}

}  // namespace korbal::e2e
