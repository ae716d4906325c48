// Faults of the shared test broker (so each runs alone): a broker restarted mid-run, closing
// every connection, down for longer than the delivery window or blocking its publishers under a
// memory alarm loses nothing: every slot ends "Completed" with every envelope delivered, and flow
// control sends nothing twice; no secret of an option's URL reaches the output through the
// failures.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korbal_test/services.hpp"
#include "pipeline_harness.hpp"

namespace korbal::e2e {
namespace {

using korbal::testing::broker_ctl;
using korbal::testing::TestBroker;

// The broker up again and answering. It is brought back even when a try fails (a loaded machine
// can make one time out), so that no test after this one finds it stopped.
void start_broker() {
  bool up = false;
  for (int attempt = 0; attempt < 3 && !up; ++attempt)
    up = broker_ctl("start_app") && broker_ctl("await_startup");
  ASSERT_TRUE(up) << "the broker did not come back";
}

void restart_broker(std::chrono::milliseconds down) {
  ASSERT_TRUE(broker_ctl("stop_app"));
  std::this_thread::sleep_for(down);
  start_broker();
}

// What became of every slot from 1000 to `last`: its row, the envelopes the service parsed from it
// and those of its envelopes the queue received (each counted once).
struct SlotOutcomes {
  std::map<std::uint64_t, SlotRow> rows;
  std::map<std::uint64_t, std::size_t> parsed;
  std::map<std::uint64_t, std::size_t> delivered;  // each envelope counted once
  std::map<std::uint64_t, std::size_t> arrivals;   // each arrival counted
  std::string log;
};

SlotOutcomes stop_and_collect(Pipeline& p, ServiceProcess& service, std::uint64_t last) {
  service.stop();
  EXPECT_TRUE(service.wait_exit(10s));
  SlotOutcomes o;
  o.log = service.output();
  o.rows = read_block_states(p.db);
  o.parsed = parsed_envelope_counts(o.log);
  std::set<std::uint64_t> slots;
  for (std::uint64_t s = 1000; s <= last; ++s) slots.insert(s);
  const auto messages = p.drain_queue();
  o.delivered = delivered_per_slot(p.chain_url(), slots, messages, Repeats::Once);
  o.arrivals = delivered_per_slot(p.chain_url(), slots, messages, Repeats::Counted);
  return o;
}

// The figures of a fault, over the slots from 1000 to `last`: slots not "Completed", envelopes
// never delivered and envelopes delivered more than once.
void report(const char* fault, const SlotOutcomes& o, std::uint64_t last) {
  std::size_t not_completed = 0, never = 0, twice = 0;
  for (std::uint64_t slot = 1000; slot <= last; ++slot) {
    const std::size_t parsed = o.parsed.contains(slot) ? o.parsed.at(slot) : 0;
    not_completed += !o.rows.contains(slot) || o.rows.at(slot).status != "Completed";
    const std::size_t once = o.delivered.contains(slot) ? o.delivered.at(slot) : 0;
    never += parsed > once ? parsed - once : 0;
    const std::size_t arrived = o.arrivals.contains(slot) ? o.arrivals.at(slot) : 0;
    twice += arrived > once ? arrived - once : 0;
  }
  std::printf("%s: %zu slots not Completed, %zu envelopes never delivered, %zu delivered more than once\n",
              fault, not_completed, never, twice);
}

// A fault the service rides out: every slot through ten past it gets "Completed" and all of its
// envelopes (with `repeats` Counted: each exactly once), within `settle` after the fault. Prints
// the figures under `name`; gives what the service wrote during the fault, and the outcomes.
struct RiddenOut {
  std::string fault_output;
  SlotOutcomes outcomes;
};

RiddenOut expect_every_slot_completed_across(Pipeline& p, const std::function<void()>& fault,
                                             const char* name, std::chrono::milliseconds settle = 60s,
                                             Repeats repeats = Repeats::Once) {
  RiddenOut ridden;
  auto service = p.start_service();
  EXPECT_TRUE(service) << service.error().debug();
  if (!service) return ridden;
  p.wait_for_rows(4, 30s);
  const std::size_t output_before = service->output().size();
  fault();
  if (::testing::Test::HasFatalFailure()) return ridden;
  ridden.fault_output = service->output().substr(output_before);
  const auto before = read_block_states(p.db);
  EXPECT_FALSE(before.empty()) << "no slot had its row before the fault";
  if (before.empty()) return ridden;
  const std::uint64_t last = before.rbegin()->first + 10;
  p.wait_for_rows(last + 1 - 1000, settle);
  SlotOutcomes& o = ridden.outcomes = stop_and_collect(p, *service, last);
  report(name, o, last);
  const auto& delivered = repeats == Repeats::Once ? o.delivered : o.arrivals;
  for (std::uint64_t s = 1000; s <= last; ++s) {
    EXPECT_TRUE(o.rows.contains(s)) << "no row for slot " << s << "; the service's warnings:\n"
                                    << ::testing::PrintToString(lines_with(o.log, " warning "));
    if (!o.rows.contains(s)) break;
    EXPECT_EQ(o.rows[s].status, "Completed") << "slot " << s << ": " << o.rows[s].error_message.value_or("");
    EXPECT_EQ(delivered.contains(s) ? delivered.at(s) : 0, o.parsed[s]) << "slot " << s;
  }
  return ridden;
}

TEST(BrokerFaults, ABrokerRestartedMidRunLosesNoEnvelopeOfACompletedSlot) {
  // An ordinary durable queue keeps the persistent envelopes it already holds across the restart.
  Pipeline p(12, TestBroker::QueueKind::Classic);
  p.start_chain(quick_chain_arguments({"--seed", "31"}));
  expect_every_slot_completed_across(
      p, [] { restart_broker(5s); }, "broker restarted");
}

TEST(BrokerFaults, ConnectionsClosedByTheBrokerLoseNoEnvelope) {
  Pipeline p(12);
  p.start_chain(quick_chain_arguments({"--seed", "33"}));
  expect_every_slot_completed_across(
      p, [] { ASSERT_TRUE(broker_ctl("close_all_connections 'closed by the test'")); }, "connections closed");
}

// The broker stays away longer than the delivery window of 120 s: the slots in progress wait for
// it, their rows "Pending" and one WARN line each at the window, and the pipeline backs up behind
// them. Once it is back every slot is "Completed" with every envelope delivered. Reports the lines
// written during the outage.
TEST(BrokerFaults, ABrokerDownLongerThanTheDeliveryWindowLosesNoSlot) {
  Pipeline p(12, TestBroker::QueueKind::Quorum);
  p.start_chain(quick_chain_arguments({"--seed", "34"}));
  std::size_t pending_in_outage = 0;
  auto ridden = expect_every_slot_completed_across(
      p,
      [&] {
        ASSERT_TRUE(broker_ctl("stop_app"));
        std::this_thread::sleep_for(140s);
        pending_in_outage = pending_slots(p.db).size();
        start_broker();
      },
      "broker down 140 s", 240s);
  if (const char* dump = std::getenv("KORBAL_OUTAGE_DUMP")) std::ofstream(dump) << ridden.fault_output;
  EXPECT_GT(pending_in_outage, 0u) << "no slot waited for the broker";
  EXPECT_THAT(
      lines_with(ridden.fault_output, "envelopes are not confirmed by the broker after 120 s; still trying"),
      ::testing::Not(::testing::IsEmpty()));
  const auto outage_lines = std::count(ridden.fault_output.begin(), ridden.fault_output.end(), '\n');
  ::testing::Test::RecordProperty("outage_lines", static_cast<int>(outage_lines));
  std::printf("outage of 140 s: %ld lines written; %zu slots Pending at its end\n",
              static_cast<long>(outage_lines), pending_in_outage);
}

// A memory alarm blocks the broker's publishers for longer than the confirm timeout: the service
// waits for the broker to unblock it instead of sending its messages again, so every envelope
// arrives exactly once.
TEST(BrokerFaults, AMemoryAlarmLongerThanTheConfirmTimeoutDeliversEveryEnvelopeOnce) {
  Pipeline p(12);
  p.start_chain(quick_chain_arguments({"--seed", "35"}));
  struct Lift {
    ~Lift() { broker_ctl("set_vm_memory_high_watermark 0.4"); }
  } lift;
  auto ridden = expect_every_slot_completed_across(
      p,
      [] {
        ASSERT_TRUE(broker_ctl("set_vm_memory_high_watermark 0.0000001"));
        std::this_thread::sleep_for(30s);
        ASSERT_TRUE(broker_ctl("set_vm_memory_high_watermark 0.4"));
      },
      "memory alarm 30 s", 90s, Repeats::Counted);
  EXPECT_THAT(lines_with(ridden.fault_output, "The broker blocked publishing"),
              ::testing::Not(::testing::IsEmpty()));
  EXPECT_THAT(lines_with(ridden.outcomes.log, "no confirmation from the broker"), ::testing::IsEmpty());
}

TEST(BrokerFaults, NoSecretOfAnOptionUrlReachesTheOutputThroughFailures) {
  const std::string amqp_password = "amqp-pw-7Qz";
  const std::string redis_password = "redis-pw-4Kx";
  const std::string api_key = "api-key-9Wv";
  const std::string user = korbal::testing::unique_name("e2e-user");
  ASSERT_TRUE(broker_ctl("add_user " + user + " " + amqp_password));
  ASSERT_TRUE(broker_ctl("set_permissions -p / " + user + " '.*' '.*' '.*'"));
  struct RemoveUser {
    std::string user;
    ~RemoveUser() { broker_ctl("delete_user " + user); }
  } remove_user{user};

  PrivateRedis redis({"--requirepass", redis_password});
  Pipeline p(12);
  p.start_chain(quick_chain_arguments({"--seed", "32"}));
  const std::string broker_url = korbal::testing::amqp_url();  // amqp://guest:guest@HOST:PORT/%2f
  const std::string amqp_url =
      "amqp://" + user + ":" + amqp_password + "@" + broker_url.substr(broker_url.find('@') + 1);
  const std::string redis_url =
      "redis://:" + redis_password + "@127.0.0.1:" + std::to_string(redis.port()) + "/";
  const std::string dead = "http://127.0.0.1:" + std::to_string(refused_port()) + "/" + api_key + "/";
  const std::string live = p.chain_url() + api_key;
  auto service = p.start_service({.rpc_urls = dead + "," + live,
                                  .amqp_url = amqp_url,
                                  .redis_url = redis_url,
                                  .extra_arguments = {},
                                  .log_level = "trace"});
  ASSERT_TRUE(service) << service.error().debug();
  // The start-up load fails at the dead endpoint and goes on to the live one, with a line that names
  // both endpoints; the dead one is then passed over for block fetches.
  ASSERT_TRUE(service->wait_for_line("The full deposit address load failed at RPC 1, asking RPC 2", 30s))
      << service->output();
  ASSERT_TRUE(service->wait_for_line("Initial deposit address load complete", 30s)) << service->output();
  p.wait_for_rows(3, 30s);

  redis.stop();
  ASSERT_NO_FATAL_FAILURE(restart_broker(3s));
  const auto before = read_block_states(p.db);
  ASSERT_FALSE(before.empty()) << "no slot had its row before the restart";
  const std::uint64_t last = before.rbegin()->first;
  EXPECT_TRUE(eventually([&] { return completed_slots(read_block_states(p.db)).contains(last + 5); }, 60s));
  service->stop();
  service->wait_exit(10s);

  const std::string out =
      service->output(korbal::testing::Stream::Stdout) + service->output(korbal::testing::Stream::Stderr);
  // The failures were met and reported.
  EXPECT_THAT(lines_with(out, "Skipping deposit address account "), ::testing::Not(::testing::IsEmpty()));
  EXPECT_THAT(lines_with(out, "AmqpPublisher"), ::testing::Not(::testing::IsEmpty()));
  for (const auto& secret : {amqp_password, redis_password, api_key})
    EXPECT_THAT(lines_with(out + "\n", secret), ::testing::IsEmpty()) << secret << " appears in the output";
}

}  // namespace
}  // namespace korbal::e2e
