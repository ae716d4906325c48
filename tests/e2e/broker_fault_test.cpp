// Faults of the shared test broker (so each runs alone): a broker restarted mid-run or closing
// every connection loses nothing; one down for longer than the delivery window fails the rows of
// the slots it kept from being published, and loses nothing silently; no secret of an option's
// URL reaches the output through the failures.

#include <algorithm>
#include <atomic>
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

// The broker down for `down`, then up again and answering. It is brought back even when a try
// fails (a loaded machine can make one time out), so that no test after this one finds it stopped.
void restart_broker(std::chrono::milliseconds down) {
  ASSERT_TRUE(broker_ctl("stop_app"));
  std::this_thread::sleep_for(down);
  bool up = false;
  for (int attempt = 0; attempt < 3 && !up; ++attempt)
    up = broker_ctl("start_app") && broker_ctl("await_startup");
  ASSERT_TRUE(up) << "the broker did not come back";
}

// What became of every slot from 1000 to `last`: its row, the envelopes the service parsed from it
// and those of its envelopes the queue received (each counted once).
struct SlotOutcomes {
  std::map<std::uint64_t, SlotRow> rows;
  std::map<std::uint64_t, std::size_t> parsed;
  std::map<std::uint64_t, std::size_t> delivered;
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
  o.delivered = delivered_per_slot(p.chain_url(), slots, p.drain_queue());
  return o;
}

// A fault the service rides out: every slot through ten past it gets "Completed" and all of its
// envelopes.
void expect_every_slot_completed_across(Pipeline& p, const std::function<void()>& fault) {
  auto service = p.start_service();
  ASSERT_TRUE(service) << service.error().debug();
  p.wait_for_rows(4, 30s);
  ASSERT_NO_FATAL_FAILURE(fault());
  const auto before = read_block_states(p.db);
  ASSERT_FALSE(before.empty()) << "no slot had its row before the fault";
  const std::uint64_t last = before.rbegin()->first + 10;
  p.wait_for_rows(last + 1 - 1000, 60s);
  SlotOutcomes o = stop_and_collect(p, *service, last);
  for (std::uint64_t s = 1000; s <= last; ++s) {
    ASSERT_TRUE(o.rows.contains(s)) << "no row for slot " << s << "; the service's warnings:\n"
                                    << ::testing::PrintToString(lines_with(o.log, " warning "));
    EXPECT_EQ(o.rows[s].status, "Completed") << "slot " << s << ": " << o.rows[s].error_message.value_or("");
    EXPECT_EQ(o.delivered[s], o.parsed[s]) << "slot " << s;
  }
}

TEST(BrokerFaults, ABrokerRestartedMidRunLosesNoEnvelopeOfACompletedSlot) {
  // A quorum queue keeps the messages it already holds across the restart.
  Pipeline p(12, TestBroker::QueueKind::Quorum);
  p.start_chain(quick_chain_arguments({"--seed", "31"}));
  expect_every_slot_completed_across(p, [] { restart_broker(5s); });
}

TEST(BrokerFaults, ConnectionsClosedByTheBrokerLoseNoEnvelope) {
  Pipeline p(12);
  p.start_chain(quick_chain_arguments({"--seed", "33"}));
  expect_every_slot_completed_across(
      p, [] { ASSERT_TRUE(broker_ctl("close_all_connections 'closed by the test'")); });
}

// Publishing of a slot is tried for 120 s; the broker stays away longer, so the slots parsed
// first in the outage end "Failed" with "PublishFailed", and the slots after it are published.
// A failed slot may still have all its envelopes delivered: one the broker took just before it
// stopped was never confirmed. What may not happen is a "Completed" slot missing an envelope.
// Reports the lines written during the outage and when the last slot ended "Failed".
TEST(BrokerFaults, ABrokerDownLongerThanTheDeliveryWindowFailsTheSlotsItKeptAndLosesNothingSilently) {
  Pipeline p(12, TestBroker::QueueKind::Quorum);
  p.start_chain(quick_chain_arguments({"--seed", "34"}));
  auto service = p.start_service();
  ASSERT_TRUE(service) << service.error().debug();
  p.wait_for_rows(4, 30s);

  // When each slot was first seen "Failed", from the start of the outage on.
  using Clock = std::chrono::steady_clock;
  const auto outage_start = Clock::now();
  std::map<std::uint64_t, Clock::duration> failed_after;
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching) {
      for (const auto& [slot, row] : read_block_states(p.db))
        if (row.status == "Failed" && !failed_after.contains(slot))
          failed_after[slot] = Clock::now() - outage_start;
      std::this_thread::sleep_for(200ms);
    }
  });
  struct Join {
    std::atomic<bool>& watching;
    std::thread& watcher;
    ~Join() {
      watching = false;
      if (watcher.joinable()) watcher.join();
    }
  } join{watching, watcher};

  const std::size_t output_before = service->output().size();
  ASSERT_NO_FATAL_FAILURE(restart_broker(140s));
  const std::string outage_output = service->output().substr(output_before);
  if (const char* dump = std::getenv("KORBAL_OUTAGE_DUMP")) std::ofstream(dump) << outage_output;
  const auto before = read_block_states(p.db);
  ASSERT_FALSE(before.empty()) << "no slot had its row before the outage";
  const std::uint64_t last = before.rbegin()->first + 10;
  p.wait_for_rows(last + 1 - 1000, 180s);
  watching = false;
  watcher.join();
  SlotOutcomes o = stop_and_collect(p, *service, last);

  std::size_t failed = 0;
  for (std::uint64_t s = 1000; s <= last; ++s) {
    ASSERT_TRUE(o.rows.contains(s)) << "no row for slot " << s;
    const SlotRow& row = o.rows[s];
    if (row.status == "Completed") {
      EXPECT_EQ(o.delivered[s], o.parsed[s]) << "slot " << s;
    } else {
      ++failed;
      EXPECT_EQ(row.status, "Failed") << "slot " << s;
      EXPECT_EQ(row.error, "PublishFailed") << "slot " << s;
      EXPECT_FALSE(row.error_message.value_or("").empty()) << "slot " << s;
    }
  }
  EXPECT_GT(failed, 0u) << "no slot outlasted the delivery window";
  EXPECT_EQ(o.rows.at(last).status, "Completed");

  const auto outage_lines = std::count(outage_output.begin(), outage_output.end(), '\n');
  Clock::duration last_failed{};
  for (const auto& [slot, after] : failed_after) last_failed = std::max(last_failed, after);
  const auto last_failed_s =
      std::chrono::duration_cast<std::chrono::milliseconds>(last_failed).count() / 1000.0;
  ::testing::Test::RecordProperty("outage_lines", static_cast<int>(outage_lines));
  std::printf(
      "outage of 140 s: %ld lines written; %zu slots Failed, the last %.1f s after the outage began\n",
      static_cast<long>(outage_lines), failed_after.size(), last_failed_s);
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
  // The start-up load asks the first endpoint alone, the dead one: it fails, and the service goes on.
  ASSERT_TRUE(service->wait_for_line("Failed initial deposit address load", 30s)) << service->output();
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
