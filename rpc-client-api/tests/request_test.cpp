/*
 * Checks the method table, custom methods and the request envelope. The expected wire names are
 * kept here as one spaced string, split into words and compared row by row with the table, so a
 * method that is added, removed or moved must be changed in both places. The envelope tests
 * compare serialized text, which also fixes the order of members.
 */
#include "korbal_rpc_client_api/request.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace korbal_rpc_client_api {
namespace {

// The wire names of the named methods, in member order.
constexpr std::string_view wire_names =
    "deregisterNode getAccountInfo getBalance getBlock getBlockHeight getBlockProduction getBlocks "
    "getBlocksWithLimit getBlockTime getClusterNodes getEpochInfo getEpochSchedule getFeeForMessage "
    "getFirstAvailableBlock getGenesisHash getHealth getIdentity getInflationGovernor "
    "getInflationRate getInflationReward getLargestAccounts getLatestBlockhash getLeaderSchedule "
    "getMaxRetransmitSlot getMaxShredInsertSlot getMinimumBalanceForRentExemption "
    "getMultipleAccounts getProgramAccounts getRecentPerformanceSamples getRecentPrioritizationFees "
    "getHighestSnapshotSlot getSignaturesForAddress getSignatureStatuses getSlot getSlotLeader "
    "getSlotLeaders getStorageTurn getStorageTurnRate getSlotsPerSegment getStakeMinimumDelegation "
    "getStoragePubkeysForSlot getSupply getTokenAccountBalance getTokenAccountsByDelegate "
    "getTokenAccountsByOwner getTokenLargestAccounts getTokenSupply getTransaction "
    "getTransactionCount getVersion getVoteAccounts isBlockhashValid minimumLedgerSlot registerNode "
    "requestAirdrop sendTransaction simulateTransaction signVote submitCrossChainDeposit "
    "submitCrossChainCompleteSwap submitCrossChainCompleteWithdrawal submitCrossChainClaim "
    "submitCrossChainMessage SignCrossChainSwap SignCrossChainWithdrawal "
    "getCrossChainMessageSignatures signCrossChainInvalidation getCrossChainSwapSignatures "
    "getCrossChainWithdrawalSignatures getInvalidateSignatures getBlsMerkleRootSignatures "
    "getBlsMerkleRoot getBlsMerkleProof getCrossChainInfo getEpochValidators";

// Splits at single spaces. For "ab cd" the first word ends at 2 and the next begins at 3; then
// find() returns npos, min() cuts it to the size 5, and begin becomes 6, which ends the loop. Two
// spaces in a row would give an empty word.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = std::min(text.find(' ', begin), text.size());
    out.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

TEST(RpcRequestTable, WireNamesInMemberOrder) {
  const auto names = words(wire_names);
  // Both size checks are ASSERTs because the loop indexes names by table row; going on after a
  // mismatch could read past the end.
  ASSERT_EQ(names.size(), 75u);
  ASSERT_EQ(rpc_methods.size(), names.size());
  for (std::size_t i = 0; i < rpc_methods.size(); ++i) {
    const auto& row = rpc_methods[i];
    EXPECT_EQ(row.wire_name, names[i]) << row.debug_name;
    // Guards the lookup by enum value minus one: a row out of place would give a method another
    // one's name.
    EXPECT_EQ(static_cast<std::size_t>(row.method), i + 1) << row.debug_name;  // Custom comes first
    RpcRequest request(row.method);
    EXPECT_EQ(request.wire_name(), names[i]);
    EXPECT_EQ(request.debug(), row.debug_name);
  }
  EXPECT_EQ(RpcRequest(RpcMethod::GetSlot).debug(), "GetSlot");
  // These two fix the spelling of neighbouring names whose first letter differs in case, so that
  // neither is made to match the other.
  EXPECT_EQ(RpcRequest(RpcMethod::SignCrossChainSwap).wire_name(), "SignCrossChainSwap");
  EXPECT_EQ(RpcRequest(RpcMethod::SignCrossChainInvalidation).wire_name(), "signCrossChainInvalidation");
}

TEST(RpcRequest, CustomMethodUsesItsText) {
  auto request = RpcRequest::custom("getSomething");
  EXPECT_EQ(request.wire_name(), "getSomething");
  EXPECT_EQ(request.debug(), "Custom { method: \"getSomething\" }");
  // Custom requests with the same text are equal, and a custom one differs from a named one.
  EXPECT_EQ(RpcRequest::custom("x"), RpcRequest::custom("x"));
  EXPECT_NE(RpcRequest::custom("x"), RpcRequest(RpcMethod::GetSlot));
}

// Compares text rather than values, since two objects with the same members in another order would
// count as equal.
TEST(RpcRequest, EnvelopeIsCompactWithMembersInOrder) {
  boost::json::value params = boost::json::array{boost::json::object{{"commitment", "confirmed"}}};
  auto envelope = RpcRequest(RpcMethod::GetSlot).build_request_json(0, params);
  EXPECT_EQ(boost::json::serialize(envelope),
            R"({"jsonrpc":"2.0","id":0,"method":"getSlot","params":[{"commitment":"confirmed"}]})");
  // The largest id must be written as an unsigned number, as it does not fit a signed 64-bit one.
  // Null params are kept as a member rather than dropped.
  auto large = RpcRequest(RpcMethod::GetBlock).build_request_json(UINT64_MAX, nullptr);
  EXPECT_EQ(boost::json::serialize(large),
            R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"getBlock","params":null})");
}

}  // namespace
}  // namespace korbal_rpc_client_api
