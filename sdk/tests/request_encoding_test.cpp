/*
 * Checks the exact JSON text written for the enums and small structs that requests carry, alone
 * and combined in one configuration. Each value first becomes a json::Document, which is then
 * serialized to text; hence the doubled serialize calls. Comparing whole texts also pins the order
 * of the keys.
 */
#include <gtest/gtest.h>

#include "korbal_sdk/account.hpp"
#include "korbal_sdk/commitment_config.hpp"
#include "korbal_sdk/debug.hpp"
#include "korbal_sdk/json/write.hpp"
#include "korbal_sdk/transaction_encoding.hpp"

namespace korbal::sdk {
namespace {

TEST(RequestEncodings, CommitmentConfig) {
  EXPECT_EQ(CommitmentConfig{CommitmentLevel::Processed}.serialize().serialize(),
            R"({"commitment":"processed"})");
  EXPECT_EQ(CommitmentConfig{CommitmentLevel::Confirmed}.serialize().serialize(),
            R"({"commitment":"confirmed"})");
  EXPECT_EQ(CommitmentConfig{CommitmentLevel::Finalized}.serialize().serialize(),
            R"({"commitment":"finalized"})");
  // The debug form shows the enumerator's name, while the JSON uses the lower-case word.
  EXPECT_EQ(debug::format(CommitmentConfig{CommitmentLevel::Confirmed}),
            "CommitmentConfig { commitment: Confirmed }");
}

TEST(RequestEncodings, TransactionDetails) {
  EXPECT_EQ(serialize(TransactionDetails::Full).serialize(), R"("full")");
  EXPECT_EQ(serialize(TransactionDetails::Signatures).serialize(), R"("signatures")");
  // None is a value of its own, written as the string "none"; only an unset optional becomes null.
  EXPECT_EQ(serialize(TransactionDetails::None).serialize(), R"("none")");
  EXPECT_EQ(serialize(TransactionDetails::Accounts).serialize(), R"("accounts")");
}

TEST(RequestEncodings, UiTransactionEncoding) {
  EXPECT_EQ(serialize(UiTransactionEncoding::Binary).serialize(), R"("binary")");
  EXPECT_EQ(serialize(UiTransactionEncoding::Base64).serialize(), R"("base64")");
  EXPECT_EQ(serialize(UiTransactionEncoding::Base58).serialize(), R"("base58")");
  EXPECT_EQ(serialize(UiTransactionEncoding::Json).serialize(), R"("json")");
  EXPECT_EQ(serialize(UiTransactionEncoding::JsonParsed).serialize(), R"("jsonParsed")");
}

TEST(RequestEncodings, AccountEncodingAndDataSlice) {
  // The text for Base64Zstd contains a plus sign, so it cannot be derived from the enumerator's
  // name by changing case alone.
  const std::pair<UiAccountEncoding, std::string_view> rows[] = {
      {UiAccountEncoding::Binary, R"("binary")"},          {UiAccountEncoding::Base58, R"("base58")"},
      {UiAccountEncoding::Base64, R"("base64")"},          {UiAccountEncoding::JsonParsed, R"("jsonParsed")"},
      {UiAccountEncoding::Base64Zstd, R"("base64+zstd")"},
  };
  for (const auto& [e, text] : rows) EXPECT_EQ(json::write(e).serialize(), text);
  // The largest u64 must come out digit for digit; passing through a double would round it to
  // 18446744073709551616.
  EXPECT_EQ(json::write(UiDataSliceConfig{.offset = 18446744073709551615u, .length = 0}).serialize(),
            R"({"offset":18446744073709551615,"length":0})");
  EXPECT_EQ(json::write(std::optional<UiDataSliceConfig>{}).serialize(), "null");
}

// A request configuration in the shape of the block request's: unset members are null, the
// commitment is embedded at its place and omitted when unset.
struct BlockConfigLike {
  std::optional<UiTransactionEncoding> encoding;
  std::optional<TransactionDetails> transaction_details;
  std::optional<CommitmentConfig> commitment;
};

// The order of the calls is the order of the keys in the output. set adds its key even when the
// optional is empty, with null as the value, whereas write_fields_into puts the commitment's own
// key straight into this object. Using set for the commitment would nest one object inside
// another.
json::Document write_config(const BlockConfigLike& c) {
  json::Document out = json::Document::object();
  out.set("encoding", json::write(c.encoding));
  out.set("transactionDetails", json::write(c.transaction_details));
  json::write_fields_into(out, c.commitment);
  return out;
}

TEST(RequestEncodings, EmbeddedInAConfiguration) {
  // The three empty members show both treatments of an unset value: two keys with null, and no
  // commitment key.
  EXPECT_EQ(write_config({}).serialize(), R"({"encoding":null,"transactionDetails":null})");
  // With all three set, the commitment appears as a plain string beside the other keys, not as an
  // object holding a commitment key.
  EXPECT_EQ(write_config({UiTransactionEncoding::JsonParsed, TransactionDetails::None,
                          CommitmentConfig{CommitmentLevel::Finalized}})
                .serialize(),
            R"({"encoding":"jsonParsed","transactionDetails":"none","commitment":"finalized"})");
}

}  // namespace
}  // namespace korbal::sdk
