/*
 * Checks how a KorbalRpcPool behaves when the same read goes to two fake endpoints: which answer
 * it returns, what each endpoint receives, and what is logged when calls fail. Each test scripts
 * the replies first, then builds a pool over the fakes' URLs and drives its coroutines to
 * completion with run_async. The reply delays decide which endpoint finishes first, so they are
 * part of what is being tested. The requests recorded by the fakes and the captured log lines are
 * read only after the calls have returned.
 */
#include "korbal_common/korbal_rpc_pool.hpp"

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/log_capture.hpp"

namespace korbal::common {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using korbal::testing::FakeChain;
using korbal::testing::LogCapture;
using korbal::testing::Reply;
using korbal::testing::run_async;
using ::testing::HasSubstr;

const KorbalRpcPool::CommitmentConfig finalized{korbal::sdk::CommitmentLevel::Finalized};
constexpr const char* pool_target = "common::korbal_rpc_pool";

// The "params" of every recorded request of `method`, as compact JSON.
std::vector<std::string> params_of(const FakeChain& chain, const std::string& method) {
  std::vector<std::string> out;
  // Parsing and serializing again removes whitespace differences, so callers can compare whole
  // strings. A recorded request of this method without "params" makes at() throw and fails the
  // test.
  for (const auto& r : chain.requests())
    if (r.method == method) out.push_back(json::serialize(json::parse(r.body).as_object().at("params")));
  return out;
}

KorbalRpcPool pool_over(std::initializer_list<const FakeChain*> chains) {
  std::vector<std::string> urls;
  for (const auto* c : chains) urls.push_back(c->url());
  return KorbalRpcPool(std::move(urls), 3, 300ms, "");
}

// Lets the pool's DEBUG lines through for the life of the fixture.
class PoolTest : public ::testing::Test {
 protected:
  // The level is lowered because the failure lines counted below are logged at DEBUG, and an empty
  // capture proves something only if such lines could get through.
  PoolTest() { korbal::log::target(pool_target)->set_level(spdlog::level::trace); }
  ~PoolTest() override { korbal::log::target(pool_target)->set_level(spdlog::level::info); }
  FakeChain a, b;
  LogCapture log_{pool_target};
};

TEST_F(PoolTest, EveryEndpointGetsTheExactParams) {
  a.set_default("getSlot", Reply::result(40));
  b.set_default("getSlot", Reply::result(40));
  a.set_default("getBlocksWithLimit", Reply::result(json::array{101, 102}));
  b.set_default("getBlocksWithLimit", Reply::result(json::array{101, 102}));
  KorbalRpcPool pool = pool_over({&a, &b});

  EXPECT_EQ(run_async(pool.get_slot()).value(), 40u);
  auto slots = run_async(pool.get_blocks_with_limit_with_commitment(101, 10000, finalized));
  EXPECT_EQ(slots.value(), (std::vector<std::uint64_t>{101, 102}));

  // Whichever endpoint lost may have been cancelled before its request arrived; wait for both.
  ASSERT_TRUE(a.wait_until_idle(5s) && b.wait_until_idle(5s));
  // A cancelled loser may have recorded nothing, in which case its loops check nothing; the final
  // expectation rules out both getSlot lists being empty.
  for (const FakeChain* c : {&a, &b}) {
    for (const auto& p : params_of(*c, "getSlot")) EXPECT_EQ(p, R"([{"commitment":"confirmed"}])");
    // The finalized commitment passed above adds no config object: the params are just start slot
    // 101 and limit 10000.
    for (const auto& p : params_of(*c, "getBlocksWithLimit")) EXPECT_EQ(p, "[101,10000]");
  }
  EXPECT_FALSE(params_of(a, "getSlot").empty() && params_of(b, "getSlot").empty());
}

TEST_F(PoolTest, FasterEndpointWinsAndTheSlowerCallIsAbandoned) {
  a.set_default("getSlot", Reply::stall());
  // The delay lets the stalled request reach its server first, as a rule.
  b.set_default("getSlot", Reply::result(77).after(300ms));
  KorbalRpcPool pool = pool_over({&a, &b});

  // The stalled call never answers: the read returns only because it was cancelled, and the
  // cancellation drops its connection.
  EXPECT_EQ(run_async(pool.get_slot()).value(), 77u);
  EXPECT_TRUE(a.wait_until_idle(5s)) << "the stalled request is still held";
}

TEST_F(PoolTest, WhenAllFailTheLastFailureIsReturned) {
  a.set_default("getBlocksWithLimit", Reply::status(500));
  // The 1500 ms delay is there to make b fail after a, so b's message must be the one returned.
  b.set_default("getBlocksWithLimit", Reply::error(-32000, "endpoint b is behind").after(1500ms));
  KorbalRpcPool pool = pool_over({&a, &b});

  auto r = run_async(pool.get_blocks_with_limit_with_commitment(5, 10000, finalized));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("endpoint b is behind"));
  int debug_lines = 0;
  for (const auto& l : log_.lines())
    if (l.starts_with("DEBUG RPC get_blocks_with_limit_with_commitment failed: Error { request: Some(GetBlocksWithLimit)"))
      ++debug_lines;
  // One line per failed endpoint, including a, whose error is not returned.
  EXPECT_EQ(debug_lines, 2);
}

TEST_F(PoolTest, PoolWithoutEndpointsFailsWithItsFallbacks) {
  KorbalRpcPool pool({}, 3, 300ms, "");
  EXPECT_EQ(run_async(pool.get_slot()).error().message(), "All RPC endpoints failed get_slot");
  EXPECT_EQ(run_async(pool.get_blocks_with_limit_with_commitment(1, 10, finalized))
                .error()
                .message(),
            "All RPC endpoints failed get_blocks_with_limit_with_commitment");
  // With no endpoints no call fails, so only the fallback text is returned and nothing is logged.
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
}  // namespace korbal::common
