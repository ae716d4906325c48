/*
 * Checks the JSON text of the request configs, key order included. Each config is written once
 * with its optional fields absent and once with fields set, and a program accounts config also
 * carries every filter kind. The configs are built first, then a table pairs their output with the
 * expected text.
 */
#include "korbal_rpc_client_api/config.hpp"

#include <string>

#include <gtest/gtest.h>

#include "korbal_rpc_client_api/filter.hpp"

namespace korbal_rpc_client_api {
namespace {

using korbal::sdk::CommitmentLevel;

TEST(RequestConfigs, KeysInFieldOrderAbsentFieldsNullCommitmentLeftOutWhenAbsent) {
  RpcBlockConfig empty_block;
  // The rewards flag is false and the version is 0 on purpose: both are set values and must be
  // written as such, not as null.
  RpcBlockConfig full_block{korbal::sdk::UiTransactionEncoding::Base64,
                            korbal::sdk::TransactionDetails::Signatures, false,
                            commitment_of(CommitmentLevel::Processed), 0};
  RpcAccountInfoConfig sliced{korbal::sdk::UiAccountEncoding::Base58, korbal::sdk::UiDataSliceConfig{4, 8},
                              commitment_of(CommitmentLevel::Confirmed), 12};
  // Leaves filters unset, so the key must come out as null, and sets the two flags that are
  // written after the account fields.
  RpcProgramAccountsConfig no_filters;
  no_filters.with_context = true;
  no_filters.sort_results = false;
  RpcProgramAccountsConfig filtered;
  // The three memcmp entries cover the three ways of giving bytes. The raw one uses 0 and 255, the
  // ends of a byte's range, which must appear as numbers.
  filtered.filters = std::vector<RpcFilterType>{
      {RpcFilterType::DataSize{165}},
      {Memcmp{32, MemcmpEncodedBytes{MemcmpEncodedBytes::Base58{"3yZe7d"}}}},
      {Memcmp{1, MemcmpEncodedBytes{MemcmpEncodedBytes::Base64{"AQI="}}}},
      {Memcmp{0, MemcmpEncodedBytes{MemcmpEncodedBytes::Bytes{{0, 255}}}}},
      {RpcFilterType::TokenAccountState{}},
  };
  // Set on the nested account config, yet expected at the top level of the output, between
  // dataSlice and minContextSlot.
  filtered.account_config.commitment = commitment_of(CommitmentLevel::Finalized);
  struct Case {
    const char* name;
    std::string written;
    std::string expected;
  };
  // The first serialize() builds the document and the second turns it into text. Compare the
  // paired cases for the commitment: its key is missing when absent, while the other unset fields
  // stay as null.
  const Case cases[] = {
      {"block config, all absent", empty_block.serialize().serialize(),
       R"({"encoding":null,"transactionDetails":null,"rewards":null,"maxSupportedTransactionVersion":null})"},
      {"block config, all set", full_block.serialize().serialize(),
       R"({"encoding":"base64","transactionDetails":"signatures","rewards":false,"commitment":"processed","maxSupportedTransactionVersion":0})"},
      {"account config, all absent", RpcAccountInfoConfig{}.serialize().serialize(),
       R"({"encoding":null,"dataSlice":null,"minContextSlot":null})"},
      {"account config, all set", sliced.serialize().serialize(),
       R"({"encoding":"base58","dataSlice":{"offset":4,"length":8},"commitment":"confirmed","minContextSlot":12})"},
      {"program accounts, no filters", no_filters.serialize().serialize(),
       R"({"filters":null,"encoding":null,"dataSlice":null,"minContextSlot":null,"withContext":true,"sortResults":false})"},
      {"program accounts, every filter kind", filtered.serialize().serialize(),
       R"({"filters":[{"dataSize":165},{"memcmp":{"offset":32,"encoding":"base58","bytes":"3yZe7d"}},)"
       R"({"memcmp":{"offset":1,"encoding":"base64","bytes":"AQI="}},{"memcmp":{"offset":0,"encoding":"bytes","bytes":[0,255]}},)"
       R"("tokenAccountState"],"encoding":null,"dataSlice":null,"commitment":"finalized","minContextSlot":null,)"
       R"("withContext":null,"sortResults":null})"},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.written, tc.expected) << tc.name;
}

}  // namespace
}  // namespace korbal_rpc_client_api
