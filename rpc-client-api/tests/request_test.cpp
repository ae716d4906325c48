#include "korbal_rpc_client_api/request.hpp"

#include <cctype>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace korbal_rpc_client_api {
namespace {

TEST(RpcRequestTable, RowsFollowMemberOrderAndWireNamesAreUnique) {
  ASSERT_EQ(rpc_methods.size(), 75u);
  std::set<std::string_view> wire_names;
  for (std::size_t i = 0; i < rpc_methods.size(); ++i) {
    const auto& row = rpc_methods[i];
    EXPECT_EQ(static_cast<std::size_t>(row.method), i + 1) << row.debug_name;
    EXPECT_TRUE(wire_names.insert(row.wire_name).second) << row.wire_name;
    // The wire name is the member name with a lower-case first letter, except two members
    // that keep their capital.
    std::string expected(row.debug_name);
    if (row.debug_name != "SignCrossChainSwap" && row.debug_name != "SignCrossChainWithdrawal")
      expected[0] = static_cast<char>(std::tolower(expected[0]));
    EXPECT_EQ(row.wire_name, expected);
    RpcRequest request(row.method);
    EXPECT_EQ(request.wire_name(), row.wire_name);
    EXPECT_EQ(request.debug(), row.debug_name);
  }
  EXPECT_EQ(rpc_methods.front().wire_name, "deregisterNode");
  EXPECT_EQ(rpc_methods.back().wire_name, "getEpochValidators");
  EXPECT_EQ(RpcRequest(RpcMethod::SignCrossChainInvalidation).wire_name(), "signCrossChainInvalidation");
  EXPECT_EQ(RpcRequest(RpcMethod::SignVote).wire_name(), "signVote");
}

TEST(RpcRequest, CustomMethodUsesItsText) {
  auto request = RpcRequest::custom("getSomething");
  EXPECT_EQ(request.wire_name(), "getSomething");
  EXPECT_EQ(request.debug(), "Custom { method: \"getSomething\" }");
  EXPECT_EQ(RpcRequest::custom("x"), RpcRequest::custom("x"));
  EXPECT_NE(RpcRequest::custom("x"), RpcRequest(RpcMethod::GetSlot));
}

TEST(RpcRequest, EnvelopeIsCompactWithMembersInOrder) {
  boost::json::value params = boost::json::array{boost::json::object{{"commitment", "confirmed"}}};
  auto envelope = RpcRequest(RpcMethod::GetSlot).build_request_json(0, params);
  EXPECT_EQ(boost::json::serialize(envelope),
            R"({"jsonrpc":"2.0","id":0,"method":"getSlot","params":[{"commitment":"confirmed"}]})");
  auto large = RpcRequest(RpcMethod::GetBlock).build_request_json(UINT64_MAX, nullptr);
  EXPECT_EQ(boost::json::serialize(large),
            R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"getBlock","params":null})");
}

}  // namespace
}  // namespace korbal_rpc_client_api
