/*
 * Reads JSON texts as UiMessage and as the structs inside it, and compares each result with an
 * exact debug or error text. A message carries no tag naming its form, so its alternatives are
 * tried in a fixed order and the first that fits is taken. The tests pin each form read in full,
 * then that order for texts fitting several forms, then the failures. Most texts go through
 * read_outcome; alternative_of serves where only the chosen form matters. Both open the thread's
 * storage before reading, since the values read hold views into it.
 */
#include "korbal_sdk/message.hpp"

#include <gtest/gtest.h>

#include "json_test_support.hpp"

namespace korbal::sdk {
namespace {

using testing::expect_outcomes;
using testing::read_outcome;

// A failed read gives this one text whichever alternative came closest, so the exact cause can
// only be checked by reading the inner struct directly. The "error: " prefix comes from
// read_outcome.
constexpr std::string_view no_message = "error: data did not match any variant of untagged enum UiMessage";

constexpr std::string_view account_text =
    R"({"pubkey":"K","writable":true,"signer":false,"source":"transaction"})";

// Gives only the name of the alternative chosen, or the bare reading error without the "error: "
// prefix that read_outcome adds.
std::string alternative_of(std::string_view text) {
  testing::open_test_storage();
  auto doc = json::parse(text);
  if (!doc) return "parse error";
  auto m = json::read_as<UiMessage>(doc->root());
  if (!m) return m.error().message;
  // Indexed by the variant's index(), so the names must stand in the order of UiMessage's
  // alternatives and be as many: index 2, for example, must be the parsed batch.
  static constexpr std::array names{"ParsedLegacy", "RawLegacy", "ParsedBatched", "RawBatched"};
  return names[m->index()];
}

TEST(Message, FourForms) {
  // The account key is an object, which is what a ParsedAccount reads from, so the first
  // alternative fits and no header is needed.
  EXPECT_EQ(
      read_outcome<UiMessage>(std::string(R"({"accountKeys":[)") + std::string(account_text) +
                              R"(],"recentBlockhash":"H","instructions":[]})"),
      R"(ParsedLegacy(UiParsedLegacyMessage { account_keys: [ParsedAccount { pubkey: "K", writable: true, signer: false, source: Some(Transaction) }], recent_blockhash: "H", instructions: [] }))");
  // String account keys do not read as ParsedAccount objects, so the parsed legacy form fails and
  // the raw one, which also needs the header, is taken. The missing stackHeight reads as None.
  EXPECT_EQ(
      read_outcome<UiMessage>(
          R"({"header":{"numRequiredSignatures":1,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":1},"accountKeys":["A","B"],"recentBlockhash":"H","instructions":[{"programIdIndex":1,"accounts":[0],"data":"x"}]})"),
      R"(RawLegacy(UiRawLegacyMessage { header: MessageHeader { num_required_signatures: 1, num_readonly_signed_accounts: 0, num_readonly_unsigned_accounts: 1 }, account_keys: ["A", "B"], recent_blockhash: "H", instructions: [UiCompiledInstruction { program_id_index: 1, accounts: [0], data: "x", stack_height: None }] }))");
  // With no top-level instructions both legacy forms fail, and batchSigners with stepSigners leads
  // to the parsed batch. The price and the limit are the largest u64 and u32, showing that neither
  // is narrowed or rounded on the way. An instruction with programId, accounts and data but no
  // parsed content comes out as PartiallyDecoded inside Parsed.
  EXPECT_EQ(
      read_outcome<UiMessage>(
          R"({"recentBlockhash":"H","computeUnitPrice":18446744073709551615,"batchSigners":["S"],"accountKeys":[],"steps":[{"source":"","computeUnitLimit":4294967295,"recentBlockhash":"H1","accountKeys":[],"stepSigners":["S"],"instructions":[{"programId":"P","accounts":[],"data":"d"}]}]})"),
      R"(ParsedBatched(UiParsedBatchedTransactionMessages { recent_blockhash: "H", compute_unit_price: 18446744073709551615, batch_signers: ["S"], account_keys: [], steps: [UiParsedBatchStep { source: "", compute_unit_limit: 4294967295, recent_blockhash: "H1", account_keys: [], step_signers: ["S"], instructions: [Parsed(PartiallyDecoded(UiPartiallyDecodedInstruction { program_id: "P", accounts: [], data: "d", stack_height: None }))] }] }))");
  // The two headers differ in width: the batch's own counts go up to 65535, while those of a step
  // stop at 255. The index lists differ likewise, with 65535 accepted in batchSignerIndexes and
  // accountIndexes but innerSignerIndexes holding single bytes. Each is tested here at its largest
  // value.
  EXPECT_EQ(
      read_outcome<UiMessage>(
          R"({"header":{"numSignedAccounts":65535,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":0},"recentBlockhash":"H","computeUnitPrice":0,"batchSignerIndexes":[65535],"accountKeys":["A"],"steps":[{"source":"s","header":{"numRequiredSignatures":255,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":0},"computeUnitLimit":1,"recentBlockhash":"H","accountIndexes":[0,65535],"innerSignerIndexes":[255],"instructions":[]}]})"),
      R"(RawBatched(UiRawBatchedTransactionMessages { header: MessageHeaderLarge { num_signed_accounts: 65535, num_readonly_signed_accounts: 0, num_readonly_unsigned_accounts: 0 }, recent_blockhash: "H", compute_unit_price: 0, batch_signer_indexes: [65535], account_keys: ["A"], steps: [UiCompiledBatchStep { source: "s", header: MessageHeader { num_required_signatures: 255, num_readonly_signed_accounts: 0, num_readonly_unsigned_accounts: 0 }, compute_unit_limit: 1, recent_blockhash: "H", account_indexes: [0, 65535], inner_signer_indexes: [255], instructions: [] }] }))");
}

// Each text fits more than one form or carries keys of several, so the results depend on the order
// of the alternatives. Reordering the variant would change which form callers get for such texts
// without any reading error.
TEST(Message, TrialOrderWhenSeveralFit) {
  // Parsed legacy with a header and compiled instructions: both legacy forms could not both read
  // (account keys are objects), but a parsed legacy message that also has a header is still
  // parsed legacy.
  EXPECT_EQ(
      alternative_of(
          R"({"header":{"numRequiredSignatures":1,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":0},"accountKeys":[],"recentBlockhash":"H","instructions":[{"programIdIndex":0,"accounts":[],"data":""}]})"),
      "ParsedLegacy");
  // Empty account keys satisfy both the parsed and the raw legacy form: parsed legacy is first.
  // With all keys of every form present, the first form wins.
  EXPECT_EQ(
      alternative_of(
          R"({"header":{"numRequiredSignatures":1,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":0,"numSignedAccounts":1},"accountKeys":[],"recentBlockhash":"H","instructions":[],"computeUnitPrice":1,"batchSigners":[],"batchSignerIndexes":[],"steps":[]})"),
      "ParsedLegacy");
  // Without top-level instructions: both batched forms fit empty account keys and steps; the
  // parsed batch comes first.
  EXPECT_EQ(
      alternative_of(
          R"({"header":{"numSignedAccounts":1,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":0},"accountKeys":[],"recentBlockhash":"H","computeUnitPrice":1,"batchSigners":[],"batchSignerIndexes":[],"steps":[]})"),
      "ParsedBatched");
  // String account keys with a header and instructions: raw legacy before raw batched.
  EXPECT_EQ(
      alternative_of(
          R"({"header":{"numRequiredSignatures":1,"numSignedAccounts":1,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":0},"accountKeys":["A"],"recentBlockhash":"H","instructions":[],"computeUnitPrice":1,"batchSignerIndexes":[],"steps":[]})"),
      "RawLegacy");
  // An array of account objects, blockhash and instructions is the array form of parsed legacy.
  EXPECT_EQ(alternative_of(R"([[],"H",[]])"), "ParsedLegacy");
}

// Failures of the whole message come first and all share one text. The inner structs are then read
// on their own, where the error names the field, the number or the length at fault.
TEST(Message, Failures) {
  // Each batched text here lacks top-level instructions, which rules out the legacy forms, and
  // then breaks one thing the remaining forms need. The price 1.5 fails because a fraction is not
  // accepted for an integer field. A null, a string or a number fits no form at all.
  expect_outcomes<UiMessage>({
      // A raw batch whose header names numRequiredSignatures instead of numSignedAccounts.
      {R"({"header":{"numRequiredSignatures":1,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":0},"recentBlockhash":"H","computeUnitPrice":0,"batchSignerIndexes":[],"accountKeys":["A"],"steps":[]})",
       no_message},
      // One bad instruction inside a step fails the whole message.
      {R"({"recentBlockhash":"H","computeUnitPrice":1,"batchSigners":[],"accountKeys":[],"steps":[{"source":"","computeUnitLimit":1,"recentBlockhash":"H","accountKeys":[],"stepSigners":[],"instructions":[null]}]})",
       no_message},
      // A step without computeUnitLimit.
      {R"({"recentBlockhash":"H","computeUnitPrice":1,"batchSigners":[],"accountKeys":[],"steps":[{"source":"","recentBlockhash":"H","accountKeys":[],"stepSigners":[],"instructions":[]}]})",
       no_message},
      {R"({"recentBlockhash":"H","computeUnitPrice":1.5,"batchSigners":[],"accountKeys":[],"steps":[]})",
       no_message},
      {"null", no_message},
      {R"("m")", no_message},
      {"5", no_message},
  });
  // The array form gives the fields by position. The bounds are those of one byte: 255 is kept and
  // 256 is refused, not wrapped to 0.
  expect_outcomes<MessageHeader>({
      {"[255,255,255]",
       "MessageHeader { num_required_signatures: 255, num_readonly_signed_accounts: 255, "
       "num_readonly_unsigned_accounts: 255 }"},
      {"[256,0,0]", "error: invalid value: integer `256`, expected u8"},
  });
  // The large header takes 16-bit counts, so 65536 is the first value refused. Its first key is
  // numSignedAccounts; the small header's numRequiredSignatures does not stand in for it, which is
  // the cause hidden behind the first case of the message failures above.
  expect_outcomes<MessageHeaderLarge>({
      {"[65536,0,0]", "error: invalid value: integer `65536`, expected u16"},
      {R"({"numRequiredSignatures":1,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":0})",
       "error: missing field `numSignedAccounts`"},
  });
  // By position a step is source, header, compute unit limit, blockhash, account indexes, inner
  // signer indexes, instructions. The same kind of list therefore fails at 65536 in the fifth
  // place but already at 256 in the sixth. With six elements the instructions are missing, and the
  // error gives the length found and the seven expected.
  expect_outcomes<UiCompiledBatchStep>({
      {R"(["s",[0,0,0],1,"H",[65536],[],[]])", "error: invalid value: integer `65536`, expected u16"},
      {R"(["s",[0,0,0],1,"H",[],[256],[]])", "error: invalid value: integer `256`, expected u8"},
      {R"(["s",[0,0,0],4294967296,"H",[],[],[]])",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"(["s",[0,0,0],1,"H",[],[]])",
       "error: invalid length 6, expected struct UiCompiledBatchStep with 7 elements"},
  });
  // A header in array form is accepted inside a message in object form. The missing field is named
  // by its JSON key, not by the member name that the debug text shows.
  expect_outcomes<UiRawBatchedTransactionMessages>(
      {{R"({"header":[0,0,0],"recentBlockhash":"H","computeUnitPrice":0,"accountKeys":[],"steps":[]})",
        "error: missing field `batchSignerIndexes`"}});
}

TEST(Message, ParsedAccount) {
  using transaction_status::ParsedAccount;
  // In the object form a source that is missing and one that is null both read as None. The array
  // form still needs all four places, so three elements fail while a null in the fourth is fine. A
  // variant may be a string or an object with a null value, and its name must match in case.
  // Booleans are not converted from 1 or "true".
  expect_outcomes<ParsedAccount>({
      {R"({"pubkey":"K","writable":false,"signer":true})",
       R"(ParsedAccount { pubkey: "K", writable: false, signer: true, source: None })"},
      {R"({"pubkey":"K","writable":false,"signer":true,"source":null})",
       R"(ParsedAccount { pubkey: "K", writable: false, signer: true, source: None })"},
      {R"({"pubkey":"K","writable":false,"signer":true,"source":"lookupTable"})",
       R"(ParsedAccount { pubkey: "K", writable: false, signer: true, source: Some(LookupTable) })"},
      {R"({"pubkey":"K","writable":false,"signer":true,"source":{"transaction":null}})",
       R"(ParsedAccount { pubkey: "K", writable: false, signer: true, source: Some(Transaction) })"},
      {R"({"pubkey":"K","writable":false,"signer":true,"source":"Transaction"})",
       "error: unknown variant `Transaction`, expected `transaction` or `lookupTable`"},
      {R"({"pubkey":"K","writable":1,"signer":true})",
       "error: invalid type: integer `1`, expected a boolean"},
      {R"({"pubkey":"K","writable":"true","signer":true})",
       R"(error: invalid type: string "true", expected a boolean)"},
      {R"(["K",true,true])", "error: invalid length 3, expected struct ParsedAccount with 4 elements"},
      {R"(["K",true,true,null])",
       R"(ParsedAccount { pubkey: "K", writable: true, signer: true, source: None })"},
  });
}

}  // namespace
}  // namespace korbal::sdk
