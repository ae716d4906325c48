// Faults that stop the shared test broker (so each runs alone): a broker restarted mid-run loses
// nothing, and no secret of an option's URL reaches the output through the failures.

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korbal_test/services.hpp"
#include "pipeline_harness.hpp"

namespace korbal::e2e {
namespace {

using korbal::testing::broker_ctl;
using korbal::testing::TestBroker;

// The broker down for `down`, then up again and answering.
void restart_broker(std::chrono::milliseconds down) {
  ASSERT_TRUE(broker_ctl("stop_app"));
  std::this_thread::sleep_for(down);
  ASSERT_TRUE(broker_ctl("start_app"));
  ASSERT_TRUE(broker_ctl("await_startup"));
}

TEST(BrokerFaults, ABrokerRestartedMidRunLosesNoEnvelopeOfACompletedSlot) {
  // A quorum queue keeps the messages it already holds across the restart.
  Pipeline p(12, TestBroker::QueueKind::Quorum);
  p.start_chain(quick_chain_arguments({"--seed", "31"}));
  auto service = p.start_service();
  ASSERT_TRUE(service) << service.error().debug();
  p.wait_for_rows(4, 30s);
  ASSERT_NO_FATAL_FAILURE(restart_broker(5s));
  const auto before = read_block_states(p.db);
  ASSERT_FALSE(before.empty()) << "no slot had its row before the restart";
  const std::uint64_t last = before.rbegin()->first;
  // Every slot through ten past the restart gets its row.
  p.wait_for_rows(last + 11 - 1000, 60s);
  service->stop();
  ASSERT_TRUE(service->wait_exit(10s));
  const std::string log = service->output();

  auto rows = read_block_states(p.db);
  auto counts = parsed_envelope_counts(log);
  std::set<std::uint64_t> slots;
  for (std::uint64_t s = 1000; s <= last + 10; ++s) slots.insert(s);
  auto delivered = delivered_per_slot(p.chain_url(), slots, p.drain_queue());
  for (std::uint64_t s = 1000; s <= last + 10; ++s) {
    ASSERT_TRUE(rows.contains(s)) << "no row for slot " << s << "; the service's warnings:\n"
                                  << ::testing::PrintToString(lines_with(log, " warning "));
    EXPECT_EQ(rows[s].status, "Completed") << "slot " << s << ": " << rows[s].error_message.value_or("");
    EXPECT_EQ(delivered[s], counts[s]) << "slot " << s;
  }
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
