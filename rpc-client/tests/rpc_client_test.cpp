#include "korbal_rpc_client/nonblocking/rpc_client.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_test/async.hpp"

namespace korbal_rpc_client::nonblocking {
namespace {

namespace json = boost::json;
using korbal::testing::FakeChain;
using korbal::testing::Reply;
using korbal::testing::run_async;
using korbal_rpc_client_api::RpcMethod;
using korbal_rpc_client_api::client_error::ErrorKind;

std::string last_params(const FakeChain& chain) {
  return json::serialize(json::parse(chain.requests().back().body).as_object().at("params"));
}

TEST(RpcClient, SlotCallsSendTheDefaultCommitment) {
  FakeChain chain;
  chain.set_default("getSlot", Reply::result(12));
  RpcClient plain(chain.url());
  EXPECT_EQ(run_async(plain.get_slot()).value(), 12u);
  EXPECT_EQ(last_params(chain), R"([{"commitment":"finalized"}])");

  auto confirmed = RpcClient::new_with_timeout_and_commitment(chain.url(), std::chrono::seconds(5),
                                                              korbal::sdk::CommitmentConfig{korbal::sdk::CommitmentLevel::Confirmed});
  EXPECT_EQ(run_async(confirmed.get_slot()).value(), 12u);
  EXPECT_EQ(last_params(chain), R"([{"commitment":"confirmed"}])");
}

TEST(RpcClient, BlockListingSendsStartAndLimitOnly) {
  FakeChain chain;
  chain.set_default("getBlocksWithLimit", Reply::result(json::array{101, 103}));
  RpcClient client(chain.url());
  EXPECT_EQ(run_async(client.get_blocks_with_limit(101, 10000)).value(), (std::vector<std::uint64_t>{101, 103}));
  EXPECT_EQ(last_params(chain), "[101,10000]");
}

TEST(RpcClient, ResultsOfTheWrongShapeAreJsonErrorsOfTheRequest) {
  FakeChain chain;
  RpcClient client(chain.url());
  chain.push("getBlocksWithLimit", Reply::result(json::array{}));
  EXPECT_EQ(run_async(client.get_blocks_with_limit(1, 10)).value(), std::vector<std::uint64_t>{});
  for (json::value bad : {json::value(nullptr), json::value(json::object{{"a", 1}})}) {
    chain.push("getBlocksWithLimit", Reply::result(bad));
    auto r = run_async(client.get_blocks_with_limit(1, 10));
    ASSERT_FALSE(r.has_value()) << json::serialize(bad);
    EXPECT_TRUE(std::holds_alternative<ErrorKind::Json>(r.error().kind.value)) << r.error().debug();
    EXPECT_EQ(r.error().request, korbal_rpc_client_api::RpcRequest(RpcMethod::GetBlocksWithLimit));
  }
  chain.push("getSlot", Reply::status(500));
  auto failed = run_async(client.get_slot());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(std::holds_alternative<ErrorKind::Http>(failed.error().kind.value));
  EXPECT_EQ(failed.error().request, korbal_rpc_client_api::RpcRequest(RpcMethod::GetSlot));
}

}  // namespace
}  // namespace korbal_rpc_client::nonblocking
