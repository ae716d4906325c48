/*
 * Reads transaction status metadata and its parts from JSON and compares debug texts, error texts
 * and, in two tests, the members themselves. The meta helper builds a valid object to which a test
 * adds entries; the nested structs are also read alone, so their errors show directly. Much of
 * this turns on how a missing key, a null and a value are told apart, which differs from field to
 * field. Tests that keep the value read, instead of its text, call open_test_storage themselves
 * before reading.
 */
#include "korbal_sdk/transaction_status_meta.hpp"

#include <string>

#include <gtest/gtest.h>

#include "json_test_support.hpp"

namespace korbal::sdk {
namespace {

using testing::expect_outcomes;
using testing::read_outcome;

// A metadata object with the given extra entries (text placed after the required keys).
std::string meta(std::string_view extra = "", bool with_units = true) {
  // Has the required keys except computeUnitsConsumed, which is added separately so that a test
  // can leave it out.
  std::string s =
      R"({"err":null,"status":{"Ok":null},"fee":5000,"preBalances":[10,20],"postBalances":[5,20])";
  if (with_units) s += R"(,"computeUnitsConsumed":150)";
  if (!extra.empty()) {
    // The extra text must be one or more complete "key":value entries without a leading comma. A
    // key already present is repeated, not replaced, and the parser then keeps the last value.
    s += ',';
    s += extra;
  }
  s += '}';
  return s;
}

TEST(StatusMeta, MinimalAndFull) {
  // A missing key does not read the same everywhere: the lists and rewards become Null, while
  // return_data becomes Absent.
  EXPECT_EQ(read_outcome<UiTransactionStatusMeta>(meta()),
            "UiTransactionStatusMeta { err: None, status: Ok(()), fee: 5000, pre_balances: [10, 20], "
            "post_balances: [5, 20], inner_instructions: Null, log_messages: Null, pre_token_balances: Null, "
            "post_token_balances: Null, rewards: Null, return_data: Absent, compute_units_consumed: 150 }");
  // An empty list stays distinct from null: "rewards":[] gives Present([]) and
  // "preTokenBalances":null gives Null. A returnData that is null gives Null, unlike the Absent of
  // a missing key. The unknown key "extra" is skipped whatever it contains.
  EXPECT_EQ(
      read_outcome<UiTransactionStatusMeta>(meta(
          R"("innerInstructions":[],"logMessages":["Program log: hi"],"preTokenBalances":null,"postTokenBalances":[],"rewards":[],"returnData":null,"extra":{"any":[1]})")),
      "UiTransactionStatusMeta { err: None, status: Ok(()), fee: 5000, pre_balances: [10, 20], "
      "post_balances: [5, 20], inner_instructions: Present([]), log_messages: Present([\"Program log: "
      "hi\"]), "
      "pre_token_balances: Null, post_token_balances: Present([]), rewards: Present([]), return_data: Null, "
      "compute_units_consumed: 150 }");
}

TEST(StatusMeta, MissingRequiredKeys) {
  // The second text lacks err, status and fee, yet the error names status: a missing err is
  // allowed, and the first missing required field is reported. In the third, meta has already
  // written 150 for computeUnitsConsumed, so the key occurs twice; the later null wins and is
  // refused, since a required number may not be null.
  expect_outcomes<UiTransactionStatusMeta>({
      {meta("", false), "error: missing field `computeUnitsConsumed`"},
      {R"({"preBalances":[],"postBalances":[],"computeUnitsConsumed":1})", "error: missing field `status`"},
      {meta(R"("computeUnitsConsumed":null)"), "error: invalid type: null, expected u64"},
      {"null", "error: invalid type: null, expected struct UiTransactionStatusMeta"},
  });
}

TEST(StatusMeta, ErrAndStatusAreIndependent) {
  // The two fields are read separately and not checked against each other: here err holds a
  // failure while status says Ok, and both are kept as given. Only the start of the text is
  // compared because the rest does not bear on this.
  auto failed = read_outcome<UiTransactionStatusMeta>(
      R"({"err":{"InstructionError":[0,{"Custom":6001}]},"status":{"Ok":null},"fee":1,"preBalances":[],"postBalances":[],"computeUnitsConsumed":0})");
  EXPECT_TRUE(failed.starts_with(
      "UiTransactionStatusMeta { err: Some(InstructionError(0, Custom(6001))), status: Ok(()),"))
      << failed;
  testing::open_test_storage();
  // The opposite case: status carries an error and the err key is missing, so err stays empty
  // instead of being filled from status.
  auto doc = json::parse(
      R"({"status":{"Err":"AccountInUse"},"fee":1,"preBalances":[],"postBalances":[],"computeUnitsConsumed":0})");
  auto m = json::read_as<UiTransactionStatusMeta>(doc->root());
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->err);
  EXPECT_FALSE(m->status.is_ok());
  // error() gives a pointer, so it is checked for null before kind is read through it.
  ASSERT_NE(m->status.error(), nullptr);
  EXPECT_EQ(m->status.error()->kind, TransactionError::Kind::AccountInUse);
}

TEST(StatusMeta, StatusForms) {
  // A result must be an object with exactly one key, so both {} and an object with Ok and Err
  // fail. The bare string "Ok" names a known variant but lacks its content, which for Ok must be
  // null; 1 is refused. Names match by case, so "ok" is unknown.
  expect_outcomes<TransactionResult>({
      {R"({"Ok":null})", "Ok(())"},
      {R"({"Err":"BlockhashNotFound"})", "Err(BlockhashNotFound)"},
      {R"("Ok")", "error: invalid type: unit variant, expected newtype variant"},
      {R"("Err")", "error: invalid type: unit variant, expected newtype variant"},
      {R"({"Ok":1})", "error: invalid type: integer `1`, expected unit"},
      {"{}", "error: invalid value: map, expected map with a single key"},
      {R"({"Ok":null,"Err":"AccountInUse"})", "error: invalid value: map, expected map with a single key"},
      {"null", "error: invalid type: null, expected string or map"},
      {R"({"ok":null})", "error: unknown variant `ok`, expected `Ok` or `Err`"},
  });
}

TEST(StatusMeta, ArrayForm) {
  // The places are err, status, fee, the two balance lists, six optional fields and
  // computeUnitsConsumed. Optional places may run out without an error, so the text with five
  // elements gets past places 6 to 11 and fails only at the required twelfth, reporting length 11
  // and not 5. With three elements the required fourth is missing, hence length 3. A thirteenth
  // element is refused as surplus. A null in the return data's place reads as Null, not Absent.
  expect_outcomes<UiTransactionStatusMeta>({
      {R"([null,{"Ok":null},1,[],[],null,null,null,null,null,null,7])",
       "UiTransactionStatusMeta { err: None, status: Ok(()), fee: 1, pre_balances: [], post_balances: [], "
       "inner_instructions: Null, log_messages: Null, pre_token_balances: Null, post_token_balances: Null, "
       "rewards: Null, return_data: Null, compute_units_consumed: 7 }"},
      {R"([null,{"Ok":null},1,[],[],null,null,null,null,null,null])",
       "error: invalid length 11, expected struct UiTransactionStatusMeta with 12 elements"},
      {R"([null,{"Ok":null},1,[],[]])",
       "error: invalid length 11, expected struct UiTransactionStatusMeta with 12 elements"},
      {R"([null,{"Ok":null},1])",
       "error: invalid length 3, expected struct UiTransactionStatusMeta with 12 elements"},
      {R"([null,{"Ok":null},1,[],[],null,null,null,null,null,null,7,8])",
       "error: invalid length 13, expected fewer elements in array"},
  });
}

TEST(StatusMeta, InnerInstructions) {
  // The index must fit one byte, and instructions must be a list: null does not count as an empty
  // one. One entry that fits no form of UiInstruction fails the whole struct with that enum's
  // error.
  expect_outcomes<UiInnerInstructions>({
      {R"({"index":0,"instructions":[{"programId":"P","accounts":["A"],"data":"d","stackHeight":2}]})",
       R"(UiInnerInstructions { index: 0, instructions: [Parsed(PartiallyDecoded(UiPartiallyDecodedInstruction { program_id: "P", accounts: ["A"], data: "d", stack_height: Some(2) }))] })"},
      {R"([3,[]])", "UiInnerInstructions { index: 3, instructions: [] }"},
      {R"([3])", "error: invalid length 1, expected struct UiInnerInstructions with 2 elements"},
      {R"({"index":256,"instructions":[]})", "error: invalid value: integer `256`, expected u8"},
      {R"({"index":1,"instructions":null})", "error: invalid type: null, expected a sequence"},
      {R"({"index":1,"instructions":[7]})",
       "error: data did not match any variant of untagged enum UiInstruction"},
      {"true", "error: invalid type: boolean `true`, expected struct UiInnerInstructions"},
  });
}

TEST(StatusMeta, TokenBalances) {
  // The owner and program id keep three states: missing is Absent, null is Null and a string is
  // Present. In the array form these two places may be left off, so three elements suffice, while
  // two fail because the token amount is required. A whole number for uiAmount is read as a
  // double, so 5 prints as 5.0.
  expect_outcomes<UiTransactionTokenBalance>({
      {R"({"accountIndex":255,"mint":"M","uiTokenAmount":{"uiAmount":5,"decimals":6,"amount":"5000000","uiAmountString":"5"}})",
       R"(UiTransactionTokenBalance { account_index: 255, mint: "M", ui_token_amount: UiTokenAmount { ui_amount: Some(5.0), decimals: 6, amount: "5000000", ui_amount_string: "5" }, owner: Absent, program_id: Absent })"},
      {R"({"accountIndex":1,"mint":"M","owner":null,"programId":"T","uiTokenAmount":{"uiAmount":null,"decimals":0,"amount":"0","uiAmountString":"0"}})",
       R"(UiTransactionTokenBalance { account_index: 1, mint: "M", ui_token_amount: UiTokenAmount { ui_amount: None, decimals: 0, amount: "0", ui_amount_string: "0" }, owner: Null, program_id: Present("T") })"},
      {R"([1,"M",[null,2,"1","0.01"]])",
       R"(UiTransactionTokenBalance { account_index: 1, mint: "M", ui_token_amount: UiTokenAmount { ui_amount: None, decimals: 2, amount: "1", ui_amount_string: "0.01" }, owner: Absent, program_id: Absent })"},
      {R"([1,"M"])", "error: invalid length 2, expected struct UiTransactionTokenBalance with 5 elements"},
      {R"({"accountIndex":1,"mint":"M","owner":5,"uiTokenAmount":[null,2,"1","0.01"]})",
       "error: invalid type: integer `5`, expected a string"},
  });
  // Only uiAmount may be missing or null in an object, and a number in quotes is not converted for
  // it. In the array form its place must still be filled, with null if unset, because the three
  // fields after it are found by position.
  expect_outcomes<UiTokenAmount>({
      {R"({"decimals":1,"amount":"1","uiAmountString":"0.1"})",
       R"(UiTokenAmount { ui_amount: None, decimals: 1, amount: "1", ui_amount_string: "0.1" })"},
      {R"({"uiAmount":"5","decimals":1,"amount":"1","uiAmountString":"0.1"})",
       R"(error: invalid type: string "5", expected f64)"},
      {R"({"decimals":256,"amount":"1","uiAmountString":"0.1"})",
       "error: invalid value: integer `256`, expected u8"},
      {R"([null,1,"1"])", "error: invalid length 3, expected struct UiTokenAmount with 4 elements"},
      {R"([null,1,"1","0.1"])",
       R"(UiTokenAmount { ui_amount: None, decimals: 1, amount: "1", ui_amount_string: "0.1" })"},
      {"1", "error: invalid type: integer `1`, expected struct UiTokenAmount"},
  });
}

TEST(StatusMeta, ReturnData) {
  // The data is a pair of exactly two elements, text and encoding, so one or three fail. The text
  // is kept as it stands, "AQID" or empty, without being decoded. The encoding is an enum with
  // base64 as its one accepted name, given as a string or as an object with a null value.
  expect_outcomes<UiTransactionReturnData>({
      {R"({"programId":"P","data":["AQID","base64"]})",
       R"(UiTransactionReturnData { program_id: "P", data: ("AQID", Base64) })"},
      {R"({"programId":"P","data":["AQID",{"base64":null}]})",
       R"(UiTransactionReturnData { program_id: "P", data: ("AQID", Base64) })"},
      {R"(["P",["",  "base64"]])", R"(UiTransactionReturnData { program_id: "P", data: ("", Base64) })"},
      {R"({"programId":"P","data":["AQID","base64","x"]})",
       "error: invalid length 3, expected fewer elements in array"},
      {R"({"programId":"P","data":["AQID"]})", "error: invalid length 1, expected a tuple of size 2"},
      {R"({"programId":"P","data":"AQID"})",
       R"(error: invalid type: string "AQID", expected a tuple of size 2)"},
      {R"({"programId":"P","data":["AQID","base58"]})", "error: unknown variant `base58`, expected `base64`"},
      {R"({"programId":"P","data":["AQID",null]})", "error: invalid type: null, expected string or map"},
      {R"(["P"])", "error: invalid length 1, expected struct UiTransactionReturnData with 2 elements"},
      {"null", "error: invalid type: null, expected struct UiTransactionReturnData"},
  });
  testing::open_test_storage();
  // Reads the same metadata without and with the returnData key, to check the state through
  // is_absent and is_present and not through the debug text.
  auto absent = json::parse(meta());
  auto present = json::parse(meta(R"("returnData":{"programId":"P","data":["","base64"]})"));
  auto a = json::read_as<UiTransactionStatusMeta>(absent->root());
  auto p = json::read_as<UiTransactionStatusMeta>(present->root());
  // Both reads must have succeeded before the members are used. Likewise is_present is asserted
  // below before get() is followed to the program id.
  ASSERT_TRUE(a && p);
  EXPECT_TRUE(a->return_data.is_absent());
  ASSERT_TRUE(p->return_data.is_present());
  EXPECT_EQ(p->return_data.get()->program_id, "P");
}

}  // namespace
}  // namespace korbal::sdk
