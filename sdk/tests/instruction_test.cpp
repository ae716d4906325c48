/*
 * Checks how JSON instructions are read into UiInstruction, an untagged union whose input carries
 * no variant name and so is decided by shape alone. The compiled form is tried first, then the
 * fully parsed form, then the partially decoded one, the last two through the nested union
 * UiParsedInstruction. Table rows pair JSON text with the printed value or the error that reading
 * it must give. When no alternative fits, the union's own message replaces the reasons of its
 * alternatives, so the member types are also read directly to check those reasons.
 */
#include "korbal_sdk/instruction.hpp"

#include <gtest/gtest.h>

#include "json_test_support.hpp"

namespace korbal::sdk {
namespace {

using testing::expect_outcomes;

// A failed read of the outer union gives this same text whatever the cause, also from inside a
// list.
constexpr std::string_view no_instruction =
    "error: data did not match any variant of untagged enum UiInstruction";

// A missing stackHeight and a null one both read as None. A null under parsed is different: the
// key is there, so the parsed form fits and keeps the null as its value. 4294967295 is the largest
// u32 and therefore the highest stack height that reads.
TEST(Instruction, ShapeDecidesTheVariant) {
  expect_outcomes<UiInstruction>({
      {R"({"programIdIndex":2,"accounts":[0,1],"data":"3Bxs"})",
       R"(Compiled(UiCompiledInstruction { program_id_index: 2, accounts: [0, 1], data: "3Bxs", stack_height: None }))"},
      {R"({"programIdIndex":2,"accounts":[0,1],"data":"3Bxs","stackHeight":null})",
       R"(Compiled(UiCompiledInstruction { program_id_index: 2, accounts: [0, 1], data: "3Bxs", stack_height: None }))"},
      {R"({"programIdIndex":2,"accounts":[0,1],"data":"3Bxs","stackHeight":3})",
       R"(Compiled(UiCompiledInstruction { program_id_index: 2, accounts: [0, 1], data: "3Bxs", stack_height: Some(3) }))"},
      {R"({"program":"memo","programId":"Memo1","parsed":"hello"})",
       R"(Parsed(Parsed(ParsedInstruction { program: "memo", program_id: "Memo1", parsed: "hello", stack_height: None })))"},
      {R"({"program":"system","programId":"1111","parsed":null,"stackHeight":1})",
       R"(Parsed(Parsed(ParsedInstruction { program: "system", program_id: "1111", parsed: null, stack_height: Some(1) })))"},
      {R"({"program":"system","programId":"1111","parsed":{"type":"transfer","info":{"lamports":5}}})",
       R"(Parsed(Parsed(ParsedInstruction { program: "system", program_id: "1111", parsed: {"type":"transfer","info":{"lamports":5}}, stack_height: None })))"},
      {R"({"programId":"Prog","accounts":[],"data":""})",
       R"(Parsed(PartiallyDecoded(UiPartiallyDecodedInstruction { program_id: "Prog", accounts: [], data: "", stack_height: None })))"},
      {R"({"programId":"Prog","accounts":["A","B"],"data":"2z","stackHeight":4294967295})",
       R"(Parsed(PartiallyDecoded(UiPartiallyDecodedInstruction { program_id: "Prog", accounts: ["A", "B"], data: "2z", stack_height: Some(4294967295) })))"},
  });
}

// Both rows rely on unknown keys being skipped: the winning form ignores the keys that belong to
// the other one. Reordering the alternatives would change what these inputs become.
TEST(Instruction, EarlierAlternativeWinsWhenTwoFit) {
  // Both compiled and parsed keys: compiled is tried first.
  expect_outcomes<UiInstruction>({
      {R"({"programIdIndex":1,"accounts":[3],"data":"x","program":"p","programId":"P","parsed":{}})",
       R"(Compiled(UiCompiledInstruction { program_id_index: 1, accounts: [3], data: "x", stack_height: None }))"},
      // Parsed and partially decoded keys together: parsed is tried before partially decoded.
      {R"({"program":"p","programId":"P","parsed":1,"accounts":["A"],"data":"x"})",
       R"(Parsed(Parsed(ParsedInstruction { program: "p", program_id: "P", parsed: 1, stack_height: None })))"},
  });
}

TEST(Instruction, DefectsMoveToTheNextAlternative) {
  // In the row with two accounts keys, 256 is too large for the index and rules out the compiled
  // form, and program and parsed are absent. The partially decoded form fits because the later
  // accounts value, ["A"], counts; the earlier [0] would not read as texts.
  expect_outcomes<UiInstruction>({
      // Accounts out of range fail the compiled form; with programId present the value is partially
      // decoded only if accounts are texts, so it fails altogether.
      {R"({"programIdIndex":2,"accounts":[256],"data":"x"})", no_instruction},
      {R"({"programIdIndex":2,"accounts":[-1],"data":"x"})", no_instruction},
      {R"({"programIdIndex":2,"accounts":"01","data":"x"})", no_instruction},
      {R"({"programIdIndex":2,"accounts":[0],"data":"x","stackHeight":4294967296})", no_instruction},
      {R"({"programIdIndex":256,"accounts":[0],"data":"x","programId":"P","accounts":["A"]})",
       R"(Parsed(PartiallyDecoded(UiPartiallyDecodedInstruction { program_id: "P", accounts: ["A"], data: "x", stack_height: None })))"},
      {"null", no_instruction},
      {"[]", no_instruction},
      {R"("x")", no_instruction},
  });
}

TEST(Instruction, ArrayForm) {
  // Array elements are matched by position, and the stack height must be written, if only as null.
  // ["P",["A"],"d",null] fails as compiled because "P" is no number, and as parsed because the
  // second element, the program id, is no text. That leaves the partially decoded form.
  expect_outcomes<UiInstruction>({
      {R"([2,[0,1],"d",null])",
       R"(Compiled(UiCompiledInstruction { program_id_index: 2, accounts: [0, 1], data: "d", stack_height: None }))"},
      {R"([2,[0,1],"d"])", no_instruction},
      {R"(["P",["A"],"d",null])",
       R"(Parsed(PartiallyDecoded(UiPartiallyDecodedInstruction { program_id: "P", accounts: ["A"], data: "d", stack_height: None })))"},
  });
  // Read on its own, the struct names the exact defect. With accounts and data both missing, the
  // earlier field is the one reported.
  expect_outcomes<UiCompiledInstruction>({
      {R"([2,[0,1],"d"])", "error: invalid length 3, expected struct UiCompiledInstruction with 4 elements"},
      {R"({"accounts":[0],"data":"x"})", "error: missing field `programIdIndex`"},
      {R"({"programIdIndex":0})", "error: missing field `accounts`"},
  });
  expect_outcomes<ParsedInstruction>(
      {{R"(["p","P"])", "error: invalid length 2, expected struct ParsedInstruction with 4 elements"}});
  expect_outcomes<UiPartiallyDecodedInstruction>(
      {{"[]", "error: invalid length 0, expected struct UiPartiallyDecodedInstruction with 4 elements"}});
  // The nested union names itself when read directly; read through UiInstruction, the outer name
  // appears instead.
  expect_outcomes<UiParsedInstruction>(
      {{"7", "error: data did not match any variant of untagged enum UiParsedInstruction"}});
}

TEST(Instruction, Lists) {
  // One element that fits no alternative fails the whole list, and its error is passed on without
  // a position.
  expect_outcomes<std::vector<UiInstruction>>({
      {"[]", "[]"},
      {R"([{"programIdIndex":0,"accounts":[],"data":""},null])", no_instruction},
  });
  expect_outcomes<std::vector<UiCompiledInstruction>>(
      {{R"([{"programIdIndex":0,"accounts":[],"data":""},{"accounts":[],"data":""}])",
        "error: missing field `programIdIndex`"}});
}

TEST(Instruction, Accessors) {
  testing::open_test_storage();
  auto doc = json::parse(R"({"programId":"P","accounts":["A"],"data":"d"})");
  auto ix = json::read_as<UiInstruction>(doc->root());
  ASSERT_TRUE(ix);
  EXPECT_EQ(ix->compiled(), nullptr);
  // The accessor reaches through the nested union and gives null when another form is held, so
  // this check must be fatal: the next line dereferences the pointer.
  ASSERT_NE(ix->partially_decoded(), nullptr);
  EXPECT_EQ(ix->partially_decoded()->program_id, "P");
}

}  // namespace
}  // namespace korbal::sdk
