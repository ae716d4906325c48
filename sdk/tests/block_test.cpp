/*
 * Checks how block JSON turns into typed values or into error texts. Most cases pair a JSON text
 * with one expected string: the debug form of the value when the read succeeds, or "error: " and
 * the message when it fails. The tests go from the whole block inward to its entries, their
 * transactions, versions and batch references. Where a test looks into the value itself, it first
 * opens the test storage, then parses the text, then reads the type from the document's root; the
 * storage has to be open before the read, because the texts and lists are held in it.
 */
#include "korbal_sdk/block.hpp"

#include <gtest/gtest.h>

#include "json_test_support.hpp"

namespace korbal::sdk {
namespace {

using testing::expect_outcomes;
using testing::read_outcome;

// Names the enum and not the inner cause, because the reader tries the forms in turn and reports
// that none fitted. A bad index deep inside a message therefore ends in this same text.
constexpr std::string_view no_transaction =
    "error: data did not match any variant of untagged enum EncodedTransaction";
constexpr std::string_view no_version =
    "error: data did not match any variant of untagged enum TransactionVersion";

// Spliced into larger texts as a meta that reads without error, so that a failure there must come
// from something else.
constexpr std::string_view meta_text =
    R"({"err":null,"status":{"Ok":null},"fee":5,"preBalances":[],"postBalances":[],"computeUnitsConsumed":1})";
// The message has no header; the same shape is shown below to read as the parsed legacy form.
constexpr std::string_view legacy_tx =
    R"({"signatures":["S1"],"message":{"accountKeys":[],"recentBlockhash":"H","instructions":[]}})";

TEST(Block, MinimalBlock) {
  // For an optional field an absent key and null both give None, while an empty list gives
  // Some([]). Keys match by exact case: `Blockhash` does not fill `blockhash`, which is then
  // missing. A whole number written as 5.0 is still a float and is refused for the slot.
  expect_outcomes<UiConfirmedBlock>({
      {R"({"previousBlockhash":"P","blockhash":"B","parentSlot":5})",
       R"(UiConfirmedBlock { previous_blockhash: "P", blockhash: "B", parent_slot: 5, transactions: None, signatures: None, rewards: None, num_reward_partitions: None, block_time: None, block_height: None })"},
      {R"({"previousBlockhash":"P","blockhash":"B","parentSlot":5,"transactions":null,"blockTime":-1})",
       R"(UiConfirmedBlock { previous_blockhash: "P", blockhash: "B", parent_slot: 5, transactions: None, signatures: None, rewards: None, num_reward_partitions: None, block_time: Some(-1), block_height: None })"},
      {R"({"previousBlockhash":"P","blockhash":"B","parentSlot":5,"transactions":[],"signatures":[],"rewards":[]})",
       R"(UiConfirmedBlock { previous_blockhash: "P", blockhash: "B", parent_slot: 5, transactions: Some([]), signatures: Some([]), rewards: Some([]), num_reward_partitions: None, block_time: None, block_height: None })"},
      {"{}", "error: missing field `previousBlockhash`"},
      {R"({"previousBlockhash":"P","Blockhash":"B","parentSlot":5})", "error: missing field `blockhash`"},
      {R"({"previousBlockhash":"P","blockhash":"B","parentSlot":5.0})",
       "error: invalid type: floating point `5.0`, expected u64"},
      {R"({"previousBlockhash":"P","blockhash":"B","parentSlot":-1})",
       "error: invalid value: integer `-1`, expected u64"},
      {"null", "error: invalid type: null, expected struct UiConfirmedBlock"},
  });
}

TEST(Block, ArrayForm) {
  // Elements are taken by position, in the field order of the debug text. Positions 3 to 6 may be
  // left off the end, but 7 (block_time) and 8 (block_height) may not, even though null is allowed
  // there by key. The length in the error is the first position that could not be filled: three
  // elements and five both report 7, two report 2. With too many elements it is the real count,
  // here 10.
  expect_outcomes<UiConfirmedBlock>({
      {R"(["P","B",5,[],null,null,null,1,2])",
       R"(UiConfirmedBlock { previous_blockhash: "P", blockhash: "B", parent_slot: 5, transactions: Some([]), signatures: None, rewards: None, num_reward_partitions: None, block_time: Some(1), block_height: Some(2) })"},
      {R"(["P","B",5,[],null,null,null,1])",
       "error: invalid length 8, expected struct UiConfirmedBlock with 9 elements"},
      {R"(["P","B",5,[],null])", "error: invalid length 7, expected struct UiConfirmedBlock with 9 elements"},
      {R"(["P","B",5])", "error: invalid length 7, expected struct UiConfirmedBlock with 9 elements"},
      {R"(["P","B"])", "error: invalid length 2, expected struct UiConfirmedBlock with 9 elements"},
      {R"(["P","B",5,[],null,null,null,1,2,3])",
       "error: invalid length 10, expected fewer elements in array"},
  });
  // Here the positions after `meta` may be left off: two elements are enough, and one stops at
  // position 1.
  expect_outcomes<EncodedTransactionWithStatusMeta>({
      {R"(["t"])",
       "error: invalid length 1, expected struct EncodedTransactionWithStatusMeta with 5 elements"},
      {R"(["t",null])",
       R"(EncodedTransactionWithStatusMeta { transaction: LegacyBinary("t"), meta: None, version: None, batch_step_metas: None, batch_step_reference: None })"},
  });
}

TEST(Block, OneBadEntryFailsTheWholeBlock) {
  // The first entry is good. The second has an instruction with index 300, which fits no form, so
  // the outcome is an error and not a block with one transaction.
  std::string block =
      std::string(R"({"previousBlockhash":"P","blockhash":"B","parentSlot":5,"transactions":[)") +
      R"({"transaction":)" + std::string(legacy_tx) + R"(,"meta":)" + std::string(meta_text) + "}," +
      R"({"transaction":{"signatures":["S2"],"message":{"accountKeys":[],"recentBlockhash":"H","instructions":[{"programIdIndex":300,"accounts":[],"data":""}]}}}]})";
  EXPECT_EQ(read_outcome<UiConfirmedBlock>(block), no_transaction);

  // The transaction is a plain string, which reads, so the meta alone decides. Its error passes
  // through with the missing field's name, unlike the one of the transaction enum.
  std::string bad_meta =
      std::string(R"({"previousBlockhash":"P","blockhash":"B","parentSlot":5,"transactions":[)") +
      R"({"transaction":"t","meta":{"status":{"Ok":null},"fee":1,"preBalances":[],"postBalances":[]}}]})";
  EXPECT_EQ(read_outcome<UiConfirmedBlock>(bad_meta), "error: missing field `computeUnitsConsumed`");

  std::string bad_reward =
      R"({"previousBlockhash":"P","blockhash":"B","parentSlot":5,"rewards":[{"pubkey":"k","lamports":1}]})";
  EXPECT_EQ(read_outcome<UiConfirmedBlock>(bad_reward), "error: missing field `postBalance`");
}

TEST(Block, EncodedTransactionForms) {
  // A bare string is legacy binary. An array must have exactly two elements, the second naming a
  // known encoding either as a string or as a map with one key and null.
  expect_outcomes<EncodedTransaction>({
      {R"("AQID")", R"(LegacyBinary("AQID"))"},
      {R"(["AQID","base64"])", R"(Binary("AQID", Base64))"},
      {R"(["AQID",{"base58":null}])", R"(Binary("AQID", Base58))"},
      {R"(["AQID","base58","x"])", no_transaction},
      {R"(["AQID"])", no_transaction},
      {R"(["AQID","hex"])", no_transaction},
      {"null", no_transaction},
      {R"({"signatures":[],"accountKeys":[{"pubkey":"K","writable":true,"signer":true}]})",
       R"(Accounts(UiAccountsList { signatures: [], account_keys: [ParsedAccount { pubkey: "K", writable: true, signer: true, source: None }] }))"},
      // No message form fits, so the readable account keys make it an account list.
      {R"({"signatures":[],"message":{},"accountKeys":[]})",
       "Accounts(UiAccountsList { signatures: [], account_keys: [] })"},
      {R"({"signatures":[],"message":{}})", no_transaction},
  });
  // Both `message` and `accountKeys` readable: the transaction form comes first.
  testing::open_test_storage();
  auto doc = json::parse(
      R"({"signatures":["S"],"message":{"accountKeys":[],"recentBlockhash":"H","instructions":[]},"accountKeys":[]})");
  auto tx = json::read_as<EncodedTransaction>(doc->root());
  ASSERT_TRUE(tx);
  // Asserted before the pointer is used below; a null here ends the test instead of crashing it.
  ASSERT_NE(tx->json(), nullptr);
  EXPECT_EQ(tx->json()->signatures.at(0), "S");
  EXPECT_NE(tx->json()->message.parsed_legacy(), nullptr);
}

TEST(Block, VersionsAndBatchData) {
  // Numbers must be integers from 0 to 255, so 256, -1 and 0.0 all fail. A quoted "0" is not taken
  // as a number, and "Legacy" fails on its case.
  expect_outcomes<TransactionVersion>({
      {R"("legacy")", "Legacy(Legacy)"},
      {R"({"legacy":null})", "Legacy(Legacy)"},
      {"0", "Number(0)"},
      {"255", "Number(255)"},
      {"256", no_version},
      {"-1", no_version},
      {"0.0", no_version},
      {R"("Legacy")", no_version},
      {R"("0")", no_version},
  });
  // 4294967296 is 2^32, one past the largest u32. This is a plain struct, so the error names the
  // exact cause.
  expect_outcomes<EncodedBatchStepReference>({
      {R"({"batchTransactionSignature":"S","batchStepIndex":3})",
       R"(EncodedBatchStepReference { batch_transaction_signature: "S", batch_step_index: 3 })"},
      {R"({"batchTransactionSignature":"S","batchStepIndex":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"batchTransactionSignature":"S"})", "error: missing field `batchStepIndex`"},
      {R"(["S"])", "error: invalid length 1, expected struct EncodedBatchStepReference with 2 elements"},
  });
  std::string entry = std::string(R"({"transaction":"t","version":0,"batchStepMetas":[)") +
                      std::string(meta_text) + "," + std::string(meta_text) +
                      R"(],"batchStepReference":null})";
  testing::open_test_storage();
  auto doc = json::parse(entry);
  auto e = json::read_as<EncodedTransactionWithStatusMeta>(doc->root());
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->version->number(), 0);
  EXPECT_EQ(e->batch_step_metas->size(), 2u);
  // The entry has no `meta` key; the two step metas do not stand in for it.
  EXPECT_FALSE(e->meta);
  // A version that cannot be read fails the entry; it is not dropped to None.
  expect_outcomes<EncodedTransactionWithStatusMeta>({
      {R"({"meta":null})", "error: missing field `transaction`"},
      {R"({"transaction":"t","version":"1"})", no_version},
  });
}

}  // namespace
}  // namespace korbal::sdk
