#include "korbal_rpc_pool/endpoint_health.hpp"

#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_rpc_pool/korbal_rpc_pool.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/log_capture.hpp"

namespace korbal::common {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using korbal::testing::FakeChain;
using korbal::testing::LogCapture;
using korbal::testing::params_of;
using korbal::testing::Reply;
using korbal::testing::run_async;
using korbal_rpc_client_api::HttpError;
using korbal_rpc_client_api::client_error::Error;
using korbal_rpc_client_api::client_error::ErrorKind;
using Clock = EndpointHealth::Clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* pool_target = "common::korbal_rpc_pool";

Error http(HttpError e) {
  return Error{std::nullopt, ErrorKind{ErrorKind::Http{std::move(e)}}};
}
Error timeout() {
  return http(HttpError::timeout("http://a:1", "Operation timed out"));
}
Error refused() {
  return http(HttpError::request("http://a:1", "Couldn't connect to server"));
}
Error skipped() {
  return Error{std::nullopt, ErrorKind{ErrorKind::RpcError{{korbal_rpc_client_api::RpcError::RpcResponseError{
                                 -32007, "Slot 7 was skipped", {}}}}}};
}

TEST(AttemptVerdict, OnlyFailuresAtTheTransportOrTheServerCount) {
  const struct {
    const char* name;
    Error error;
    AttemptVerdict verdict;
  } cases[] = {
      {"deadline", timeout(), AttemptVerdict::Failed},
      {"refused connection", refused(), AttemptVerdict::Failed},
      {"HTTP 503", http(HttpError::status_failure("http://a:1", 503)), AttemptVerdict::Failed},
      {"a body that does not read", http(HttpError::decode("http://a:1", "not JSON")),
       AttemptVerdict::Failed},
      {"a result that is no block",
       Error{std::nullopt, ErrorKind{ErrorKind::Json{{"missing field `blockhash`"}}}},
       AttemptVerdict::Failed},
      {"a result of null: no block there",
       Error{std::nullopt,
             ErrorKind{ErrorKind::Json{{"invalid type: null, expected struct UiConfirmedBlock"}}}},
       AttemptVerdict::SaysNothing},
      {"a JSON-RPC error: slot skipped", skipped(), AttemptVerdict::SaysNothing},
      {"HTTP 404", http(HttpError::status_failure("http://a:1", 404)), AttemptVerdict::SaysNothing},
      {"abandoned by its caller", http(HttpError::cancelled("http://a:1")), AttemptVerdict::SaysNothing},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict_of(c.error), c.verdict) << c.name;
}

// Three endpoints on a clock of the test's own.
class HealthTest : public ::testing::Test {
 protected:
  EndpointHealthSettings settings{
      .failures_to_pass_over = 3, .first_probe_after = 5s, .longest_probe_interval = 30s, .probe_hedge = 1s};
  EndpointHealth health{{"RPC 1", "RPC 2", "RPC 3"}, settings};
  Clock::time_point now = Clock::now();
  LogCapture log{pool_target};

  void fail(std::size_t endpoint, const Error& e, bool probe = false) {
    health.noted(endpoint, &e, now, now, probe);
  }
  void deliver(std::size_t endpoint, bool probe = false) { health.noted(endpoint, nullptr, now, now, probe); }
  std::size_t first() { return health.route_block(now).first; }
};

TEST_F(HealthTest, QuickFailuresInARowPassAnEndpointOverAndADeliveryBreaksTheRun) {
  fail(0, refused());
  fail(0, refused());
  deliver(0);
  fail(0, refused());
  fail(0, refused());
  EXPECT_EQ(first(), 0u) << "a delivery between them starts the count again";
  // A slot's own error neither counts nor breaks the run.
  fail(0, skipped());
  EXPECT_EQ(first(), 0u);
  fail(0, refused());
  EXPECT_EQ(first(), 1u);
  EXPECT_THAT(health.one_at_a_time_order(), ElementsAre(1, 2, 0));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(
      log.lines()[0],
      StartsWith("WARN RPC 1 is passed over for block fetches (3 block fetches failed in a row, the last: "));
}

TEST_F(HealthTest, ADeadlineWaitedOutWithNothingDeliveredPassesOverAtOnce) {
  // Something delivered while the request waited: a slow slot, not a dead endpoint.
  const auto sent = now;
  health.noted(0, nullptr, sent, sent + 10s);
  health.noted(0, &static_cast<const Error&>(timeout()), sent, sent + 30s);
  EXPECT_FALSE(health.passed_over(0));
  // Nothing since it was sent (and, for the full load, whose successes are not noted, nothing ever).
  health.noted_failure(1, timeout(), now, now + 30s);
  EXPECT_TRUE(health.passed_over(1));
  health.noted_failure(2, refused(), now, now);
  EXPECT_FALSE(health.passed_over(2)) << "one quick failure is not enough";
}

TEST_F(HealthTest, APassedOverEndpointIsProbedOneBlockAtATimeAtDoublingIntervalsAndTakenBackWhenItDelivers) {
  for (int i = 0; i < 3; ++i) fail(0, refused());
  EXPECT_FALSE(health.route_block(now).probe) << "not before its first interval";
  now += 5s;
  auto route = health.route_block(now);
  EXPECT_EQ(route.first, 1u);
  EXPECT_EQ(route.probe, 0u);
  EXPECT_FALSE(health.route_block(now).probe) << "one probe at a time";

  // Probes that do not deliver (lost to the hedge, or failed) double the interval up to 30 s.
  std::vector<int> intervals;
  for (int probes = 0; probes < 4; ++probes) {
    fail(0, probes % 2 ? refused() : http(HttpError::cancelled("http://a:1")), true);
    const auto ended = now;
    while (!health.route_block(now).probe) now += 1s;
    intervals.push_back(
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now - ended).count()));
  }
  EXPECT_THAT(intervals, ElementsAre(10, 20, 30, 30));

  deliver(0, true);
  EXPECT_EQ(first(), 0u);
  EXPECT_FALSE(health.route_block(now).probe);
  EXPECT_EQ(log.lines().back(), "INFO RPC 1 serves blocks again: block fetches go to it first again");
  // A probe answered with an error about its slot (an endpoint a little behind at the head) takes
  // it back as well; a slot's error outside a probe does not.
  for (int i = 0; i < 3; ++i) fail(0, refused());
  fail(0, skipped());
  EXPECT_TRUE(health.passed_over(0));
  // Passed over again, it starts from the first interval.
  now += 5s;
  EXPECT_EQ(health.route_block(now).probe, 0u);
  fail(0, skipped(), true);
  EXPECT_EQ(first(), 0u);
}

TEST_F(HealthTest, WhileEveryEndpointIsPassedOverTheFirstIsAskedAndNoneIsProbed) {
  for (std::size_t e : {0, 1, 2})
    for (int i = 0; i < 3; ++i) fail(e, refused());
  now += 1h;
  const auto route = health.route_block(now);
  EXPECT_EQ(route.first, 0u);
  EXPECT_FALSE(route.probe);
  // A round over every endpoint that brings a block from the third takes it back.
  deliver(2);
  EXPECT_EQ(first(), 2u);
}

TEST(EndpointHealthAlone, ASingleEndpointIsNeverPassedOver) {
  LogCapture log{pool_target};
  EndpointHealth health({"RPC 1"}, {});
  const auto now = Clock::now();
  for (int i = 0; i < 10; ++i) health.noted(0, &static_cast<const Error&>(timeout()), now, now + 30s);
  EXPECT_FALSE(health.passed_over(0));
  EXPECT_TRUE(log.lines().empty());
}

const json::value block_json = json::object{
    {"previousBlockhash", "p"}, {"blockhash", "h"}, {"parentSlot", 6}, {"transactions", json::array{}}};
const KorbalRpcPool::CommitmentConfig finalized{korbal::sdk::CommitmentLevel::Finalized};

KorbalRpcPool pool_of(const FakeChain& a, const FakeChain& b, EndpointHealthSettings settings) {
  return KorbalRpcPool({a.url(), b.url()}, 3, 300ms, "", settings);
}

// The pool asks the health for each block's first attempt: over real HTTP, a first endpoint that
// fails is passed over, its probe is hedged against the second so that it costs the block no
// deadline, and it is taken back once a probe delivers.
TEST(PoolHealth, AFailingFirstEndpointIsPassedOverProbedWithAHedgeAndTakenBack) {
  FakeChain a, b;
  LogCapture log{pool_target};
  a.set_default("getBlock", Reply::status(502));
  b.set_default("getBlock", Reply::result(block_json));
  KorbalRpcPool pool =
      pool_of(a, b, {.failures_to_pass_over = 3, .first_probe_after = 300ms, .probe_hedge = 200ms});

  for (int i = 0; i < 3; ++i) EXPECT_FALSE(run_async(pool.get_block(7, finalized)).has_value());
  EXPECT_TRUE(run_async(pool.get_block(8, finalized)).has_value());
  EXPECT_EQ(params_of(a, "getBlock").size(), 3u);
  EXPECT_EQ(params_of(b, "getBlock").size(), 1u);

  // A probe into a stalled reply: the block comes from the second once the hedge is up, and the
  // probe's request is dropped.
  a.set_default("getBlock", Reply::stall());
  std::this_thread::sleep_for(400ms);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_async(pool.get_block(9, finalized)).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 200ms);
  EXPECT_EQ(params_of(a, "getBlock").size(), 4u);
  EXPECT_TRUE(a.wait_until_idle(5s)) << "the probe's stalled request is still held";

  // Healthy again: the next probe delivers first, and the first endpoint is first again.
  a.set_default("getBlock", Reply::result(block_json));
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(run_async(pool.get_block(10, finalized)).has_value());
  const std::size_t b_before = params_of(b, "getBlock").size();
  EXPECT_TRUE(run_async(pool.get_block(11, finalized)).has_value());
  EXPECT_EQ(params_of(b, "getBlock").size(), b_before);
  EXPECT_THAT(params_of(a, "getBlock").back(), StartsWith("[11,"));

  std::vector<std::string> notices;
  for (const auto& l : log.lines())
    if (!l.starts_with("DEBUG ")) notices.push_back(l);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_THAT(notices[0], StartsWith("WARN RPC 1 (http://127.0.0.1:"));
  EXPECT_THAT(notices[0], HasSubstr("is passed over for block fetches (3 block fetches failed in a row"));
  EXPECT_THAT(notices[1], HasSubstr("serves blocks again"));
}

// A first attempt still out when its endpoint is passed over is cancelled, so its fetch goes on
// to a round over every endpoint rather than wait out its deadline at a failing endpoint.
TEST(PoolHealth, FirstAttemptsOutToAnEndpointPassedOverAreCancelled) {
  FakeChain a, b;
  a.set_default_for("getBlock", 7, Reply::stall());
  a.set_default("getBlock", Reply::status(502));
  b.set_default("getBlock", Reply::result(block_json));
  KorbalRpcPool pool = pool_of(a, b, {.failures_to_pass_over = 3});

  auto stalled = std::async(std::launch::async, [&] { return run_async(pool.get_block(7, finalized)); });
  ASSERT_TRUE(a.wait_for_requests(1, 10s));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(run_async(pool.get_block(8, finalized)).has_value());
  ASSERT_EQ(stalled.wait_for(10s), std::future_status::ready)
      << "the stalled first attempt was not cancelled";
  auto r = stalled.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("ancel"));
  EXPECT_TRUE(a.wait_until_idle(5s));
  EXPECT_TRUE(run_async(pool.get_block(9, finalized)).has_value()) << "the next block comes from the second";
}

}  // namespace
}  // namespace korbal::common
