/*
 * Checks how JSON text and version strings turn into the RPC response types, and pins the exact
 * wording of the failures. The version tests call parse_api_version directly; the others pass a
 * literal through read_text, which parses it, reads the root as the wanted type and reduces an
 * error to its message. Successful reads are compared field by field or as whole values, while
 * failures mostly sit in tables of input and expected message that a loop walks through. The tests
 * share only constants, so they can run in any order, and changing a reader's message means
 * changing the tables here.
 */
#include "korbal_rpc_client_api/response.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korbal_sdk/json/read.hpp"

namespace korbal_rpc_client_api {
namespace {

namespace sj = korbal::sdk::json;

// Reads `text` as T; the error's message, or "ok".
template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  auto doc = sj::parse(text);
  // The prefix keeps a typo in a test's own JSON from passing for a message of the typed reader
  // under test.
  if (!doc) return std::unexpected("unparsable test input: " + doc.error().message);
  auto r = sj::read_as<T>(doc->root());
  if (!r) return std::unexpected(r.error().message);
  // r carries a different error type from the return type, so the value is moved out into a new
  // expected rather than r being returned as it is.
  return std::move(*r);
}

TEST(ApiVersion, ParsesSemanticVersions) {
  auto v = parse_api_version("2.1.6");
  ASSERT_TRUE(v.has_value()) << v.error();
  // The parentheses around the braced value are required: the preprocessor would otherwise split
  // the macro's arguments at the commas inside the braces.
  EXPECT_EQ(*v, (RpcApiVersion{2, 1, 6, {}, {}}));
  // The patch number is the largest u64, the last value accepted before the overflow case in the
  // failure table. The first hyphen opens the pre-release part, so the one in x-y belongs to its
  // segment, and the plus opens the build part. A lone 0 is a valid pre-release segment, and 007
  // keeps its zeros because build segments are text without a leading zero rule.
  auto full = parse_api_version("0.10.18446744073709551615-rc.1.x-y.0+build.007.a-b");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(*full, (RpcApiVersion{0, 10, UINT64_MAX, {"rc", "1", "x-y", "0"}, {"build", "007", "a-b"}}));
  // A leading zero is refused only in a segment made of digits alone: 0a passes here, while 01
  // fails in the table below.
  auto pre_with_zero_letters = parse_api_version("1.0.0-0a");
  EXPECT_TRUE(pre_with_zero_letters.has_value());
}

TEST(ApiVersion, FailuresNameThePart) {
  // A number that ends the text too early is blamed itself, so "1" names the major number, but
  // after "1.2." the patch number is the one missing. A wrong character in place of a number is
  // reported as "while parsing", and one following a number as "after". Nothing at all behind the
  // hyphen or plus is an unexpected end, whereas a missing segment next to a dot is an empty
  // segment.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "empty string, expected a semver version"},
      {"1", "unexpected end of input while parsing major version number"},
      {"1.2", "unexpected end of input while parsing minor version number"},
      {"1.2.", "unexpected end of input while parsing patch version number"},
      {"v1.2.3", "unexpected character 'v' while parsing major version number"},
      {" 1.2.3", "unexpected character ' ' while parsing major version number"},
      {"1.x.3", "unexpected character 'x' while parsing minor version number"},
      {"1,2.3", "unexpected character ',' after major version number"},
      {"1.2,3", "unexpected character ',' after minor version number"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1.2.3x", "unexpected character 'x' after patch version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.02.3", "invalid leading zero in minor version number"},
      {"1.2.03", "invalid leading zero in patch version number"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
      {"1.2.99999999999999999999", "value of patch version number exceeds u64::MAX"},
      {"1.2.3-", "unexpected end of input while parsing pre-release identifier"},
      {"1.2.3+", "unexpected end of input while parsing build metadata"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a.", "empty identifier segment in pre-release identifier"},
      {"1.2.3+a.", "empty identifier segment in build metadata"},
      {"1.2.3-a_b", "unexpected character in pre-release identifier"},
      {"1.2.3+a+b", "unexpected character in build metadata"},
  };
  for (auto [text, message] : cases) {
    auto v = parse_api_version(text);
    // The assertion has to precede error(), which may not be called on an expected that holds a
    // value. It also leaves the test at the first input wrongly accepted, with that input printed.
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error(), message) << text;
  }
}

using AccountLikeResponse = Response<std::optional<std::uint64_t>>;

TEST(ResponseReader, ReadsContextAndOptionalValue) {
  auto r = read_text<AccountLikeResponse>(R"({"context":{"slot":5},"value":null})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->context.slot, 5u);
  EXPECT_EQ(r->context.api_version, std::nullopt);
  EXPECT_EQ(r->value, std::nullopt);
  // With an optional value type, a missing value key reads the same as an explicit null; the
  // context has no such leniency.
  auto absent = read_text<AccountLikeResponse>(R"({"context":{"slot":5}})");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->value, std::nullopt);
  // Unknown keys are skipped whatever they nest, and the order of the keys does not matter, as
  // apiVersion comes before slot here.
  auto versioned = read_text<AccountLikeResponse>(
      R"({"extra":{"anything":[1,{}]},"context":{"apiVersion":"2.1.6","slot":7},"value":3})");
  ASSERT_TRUE(versioned.has_value()) << versioned.error();
  EXPECT_EQ(versioned->context.api_version, (RpcApiVersion{2, 1, 6, {}, {}}));
  // Comparing the optional itself with 3 makes an empty one a plain test failure, with no
  // dereference needed.
  EXPECT_EQ(versioned->value, 3u);
  // Structs are also read from arrays, with the elements in field order: the outer array is
  // context then value, the inner one slot then API version.
  auto positional = read_text<AccountLikeResponse>(R"([[5,null],null])");
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(positional->context.slot, 5u);
}

TEST(ResponseReader, FailureTexts) {
  // None of the object cases with a context has a value key, so the message comes from the context
  // alone. The version parser's text passes through unchanged. An API version may be left out by
  // key but not by position: [5] fails for its length, where [5,null] is accepted. A negative slot
  // is an integer outside the range, hence an invalid value and not an invalid type.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"value":null})", "missing field `context`"},
      {R"({"context":{}})", "missing field `slot`"},
      {R"({"context":{"slot":1,"apiVersion":""}})", "empty string, expected a semver version"},
      {R"({"context":{"slot":1,"apiVersion":216}})", "invalid type: integer `216`, expected a string"},
      {R"({"context":[5]})", "invalid length 1, expected struct RpcResponseContext with 2 elements"},
      {R"({"context":[5,null,1]})", "invalid length 3, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct Response"},
      {R"({"context":{"slot":-1}})", "invalid value: integer `-1`, expected u64"},
  };
  for (auto [text, message] : cases) {
    auto r = read_text<AccountLikeResponse>(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(OptionalContextReader, TakesTheContextFormFirstThenTheBareList) {
  using Listing = OptionalContext<std::vector<std::uint64_t>>;
  // An empty array cannot be the context form, which needs two elements by position, so it falls
  // through to the bare list.
  auto bare = read_text<Listing>("[]");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_TRUE(std::holds_alternative<std::vector<std::uint64_t>>(bare->as_variant()));
  EXPECT_TRUE(bare->value().empty());
  auto context = read_text<Listing>(R"({"context":{"slot":9},"value":[]})");
  ASSERT_TRUE(context.has_value()) << context.error();
  // std::get throws if the bare list was chosen, so this line checks the form as well as the slot.
  EXPECT_EQ(std::get<Response<std::vector<std::uint64_t>>>(context->as_variant()).context.slot, 9u);
  auto pair = read_text<Listing>(R"([[4,null],[1,2]])");  // [context, list] is the context form
  ASSERT_TRUE(pair.has_value()) << pair.error();
  EXPECT_EQ(pair->value(), (std::vector<std::uint64_t>{1, 2}));
  // Once both forms have failed, the cause found in either is replaced by one general message. A
  // missing or null value fails here, unlike in AccountLikeResponse, because the list is not
  // optional. The last text has the two elements of the context form, but 1 is no context, and as
  // a bare list it fails at -2.
  for (std::string_view text : {"null", R"({"value":[]})", R"({"context":{"slot":9}})",
                                R"({"context":{"slot":9},"value":null})", "[1,-2]"}) {
    auto r = read_text<Listing>(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), "data did not match any variant of untagged enum OptionalContext") << text;
  }
}

TEST(ErrorObjectReaders, FollowTheRecordRules) {
  // The data member is not one of the struct's two elements, so it is skipped like an unknown key.
  auto object =
      read_text<RpcErrorObject>(R"({"code":-32005,"message":"behind","data":{"numSlotsBehind":1}})");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->code, -32005);
  EXPECT_EQ(object->message, "behind");
  auto positional = read_text<RpcErrorObject>(R"([-1,"m"])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->code, -1);

  // Fields are checked in declaration order, so an empty object names code first. A null message
  // counts as a wrong type, not as a missing field.
  const std::pair<std::string_view, std::string_view> object_failures[] = {
      {"{}", "missing field `code`"},
      {R"({"code":1})", "missing field `message`"},
      {R"({"code":1,"message":null})", "invalid type: null, expected a string"},
      {"[1]", "invalid length 1, expected struct RpcErrorObject with 2 elements"},
  };
  for (auto [text, message] : object_failures) {
    auto r = read_text<RpcErrorObject>(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }

  // Having only an optional field does not make the struct itself optional: null is refused where
  // an empty object is accepted.
  EXPECT_EQ(read_text<NodeUnhealthyErrorData>("null").error(),
            "invalid type: null, expected struct NodeUnhealthyErrorData");
  EXPECT_EQ(read_text<NodeUnhealthyErrorData>("{}")->num_slots_behind, std::nullopt);
  EXPECT_EQ(read_text<NodeUnhealthyErrorData>(R"({"numSlotsBehind":null})")->num_slots_behind, std::nullopt);
  EXPECT_EQ(read_text<NodeUnhealthyErrorData>(R"({"numSlotsBehind":42})")->num_slots_behind, 42u);

  EXPECT_EQ(read_text<RpcBlockhash>(R"({"blockhash":"abc"})").error(),
            "missing field `lastValidBlockHeight`");
  // A fractional number is refused as a wrong type and is never rounded to an integer.
  EXPECT_EQ(read_text<RpcBlockhash>(R"({"blockhash":"abc","lastValidBlockHeight":1.5})").error(),
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(*read_text<RpcBlockhash>(R"(["abc",9])"), (RpcBlockhash{"abc", 9}));
}

// Several tests splice this account into larger replies with fmt::format. It has no space key,
// which is why the debug text further down shows that field as None.
constexpr std::string_view account_json =
    R"({"lamports":5,"data":["aGk=","base64"],"owner":"11111111111111111111111111111111","executable":false,"rentEpoch":3})";

TEST(AccountResponses, AccountInfo) {
  auto none = read_text<RpcAccountInfoResponse>(R"({"context":{"slot":5},"value":null})");
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(none->context.slot, 5u);
  EXPECT_EQ(none->value, std::nullopt);
  auto absent = read_text<RpcAccountInfoResponse>(R"({"context":{"slot":5}})");
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_EQ(absent->value, std::nullopt);
  // Doubled braces come out of fmt::format as single ones; the lone pair is where account_json
  // goes.
  auto some = read_text<RpcAccountInfoResponse>(
      fmt::format(R"({{"context":{{"slot":6,"apiVersion":"2.1.6"}},"extra":1,"value":{}}})", account_json));
  ASSERT_TRUE(some.has_value()) << some.error();
  EXPECT_EQ(some->context.api_version, (RpcApiVersion{2, 1, 6, {}, {}}));
  ASSERT_TRUE(some->value);
  // Reading leaves the data as encoded text, and decode() turns it into bytes: "aGk=" in base64
  // gives the two bytes of "hi".
  auto decoded = some->value->decode();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->data, (std::vector<std::uint8_t>{'h', 'i'}));
  // Only null or an absent key gives an empty value. An account that is present but incomplete is
  // an error, named after its first missing field.
  EXPECT_EQ(read_text<RpcAccountInfoResponse>(R"({"context":{"slot":6},"value":{"lamports":1}})").error(),
            "missing field `data`");
  EXPECT_EQ(read_text<RpcAccountInfoResponse>(R"({"value":null})").error(), "missing field `context`");
  EXPECT_EQ(read_text<RpcAccountInfoResponse>("null").error(),
            "invalid type: null, expected struct Response");
}

TEST(AccountResponses, ProgramAccounts) {
  // The first entry is an object and the second an array, so one list may mix both forms; the
  // equality check below shows that they yield the same account.
  auto bare = read_text<RpcProgramAccountsResult>(
      fmt::format(R"([{{"pubkey":"k1","account":{}}},["k2",{}]])", account_json, account_json));
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_TRUE(std::holds_alternative<std::vector<RpcKeyedAccount>>(bare->as_variant()));
  ASSERT_EQ(bare->value().size(), 2u);
  EXPECT_EQ(bare->value()[1].pubkey, "k2");
  EXPECT_EQ(bare->value()[0].account, bare->value()[1].account);
  auto context = read_text<RpcProgramAccountsResult>(R"({"context":{"slot":9},"value":[]})");
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(std::get<Response<std::vector<RpcKeyedAccount>>>(context->as_variant()).context.slot, 9u);
  EXPECT_TRUE(read_text<RpcProgramAccountsResult>("[]")->value().empty());
  // The cases are owning strings because the last one is built by fmt::format and its text must
  // live through the loop. In that case a complete entry is followed by one without a pubkey: a
  // single bad entry fails the whole list.
  for (std::string text :
       {std::string("null"), std::string(R"({"value":[]})"), std::string(R"({"context":{"slot":9}})"),
        std::string(R"({"context":{"slot":9},"value":null})"), std::string(R"([{"pubkey":"k"}])"),
        fmt::format(R"([{{"pubkey":"k","account":{}}},{{"account":{}}}])", account_json, account_json)}) {
    auto r = read_text<RpcProgramAccountsResult>(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), "data did not match any variant of untagged enum OptionalContext") << text;
  }
  // Read on its own, the entry reports the precise cause that OptionalContext hides behind its
  // general message.
  EXPECT_EQ(read_text<RpcKeyedAccount>(R"({"pubkey":"k"})").error(), "missing field `account`");
  EXPECT_EQ(read_text<RpcKeyedAccount>(R"({})").error(), "missing field `pubkey`");
  EXPECT_EQ(read_text<RpcKeyedAccount>(R"(["k"])").error(),
            "invalid length 1, expected struct RpcKeyedAccount with 2 elements");
}

TEST(SimulateTransactionResult, ReadsEveryFieldAsOptional) {
  auto empty = read_text<RpcSimulateTransactionResult>("{}");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*empty, RpcSimulateTransactionResult{});
  // The debug text lists the fields in declaration order under their member names, not their JSON
  // keys, and includes the empty ones.
  EXPECT_EQ(korbal::sdk::debug::format(*empty),
            "RpcSimulateTransactionResult { err: None, logs: None, accounts: None, units_consumed: None, "
            "return_data: None, inner_instructions: None, replacement_blockhash: None }");
  auto nulls = read_text<RpcSimulateTransactionResult>(
      R"({"err":null,"logs":null,"accounts":null,"unitsConsumed":null,"returnData":null,"innerInstructions":null,"replacementBlockhash":null})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  EXPECT_EQ(*nulls, RpcSimulateTransactionResult{});

  // The adjacent literals are joined into one format string before fmt sees it, so the braces must
  // balance over all the pieces together.
  auto full = read_text<RpcSimulateTransactionResult>(fmt::format(
      R"({{"err":{{"InstructionError":[0,{{"Custom":1}}]}},"logs":["a","b \"q\""],"accounts":[null,{}],"unitsConsumed":1400,)"
      R"("returnData":{{"programId":"p","data":["AQ==","base64"]}},)"
      R"("innerInstructions":[{{"index":0,"instructions":[{{"programIdIndex":2,"accounts":[0,1],"data":"3Bxs"}}]}}],)"
      R"("replacementBlockhash":{{"blockhash":"h","lastValidBlockHeight":77}}}})",
      account_json));
  ASSERT_TRUE(full.has_value()) << full.error();
  ASSERT_TRUE(full->accounts);
  ASSERT_EQ(full->accounts->size(), 2u);
  // A null entry keeps its position as an empty optional, so the later accounts do not shift to
  // lower indexes.
  EXPECT_EQ((*full->accounts)[0], std::nullopt);
  EXPECT_TRUE((*full->accounts)[1].has_value());
  EXPECT_EQ(full->units_consumed, 1400u);
  EXPECT_EQ(full->replacement_blockhash, (RpcBlockhash{"h", 77}));
  // The expected text also pins the choice of variants: the instruction with programIdIndex is
  // read as Compiled, and the account's data as Binary with its encoding. Strings are printed in
  // quotes with inner quotes escaped, and the absent stack height shows as None.
  EXPECT_EQ(
      korbal::sdk::debug::format(*full),
      R"(RpcSimulateTransactionResult { err: Some(InstructionError(0, Custom(1))), logs: Some(["a", "b \"q\""]), accounts: Some([None, Some(UiAccount { lamports: 5, data: Binary("aGk=", Base64), owner: "11111111111111111111111111111111", executable: false, rent_epoch: 3, space: None })]), units_consumed: Some(1400), return_data: Some(UiTransactionReturnData { program_id: "p", data: ("AQ==", Base64) }), inner_instructions: Some([UiInnerInstructions { index: 0, instructions: [Compiled(UiCompiledInstruction { program_id_index: 2, accounts: [0, 1], data: "3Bxs", stack_height: None })] }]), replacement_blockhash: Some(RpcBlockhash { blockhash: "h", last_valid_block_height: 77 }) })");

  // An empty array fails although an empty object passes, because the positional form needs all
  // seven elements. Errors from nested values arrive without the path to them, so a blockhash
  // without its height gives the same message as when it is read alone.
  const std::pair<std::string_view, std::string_view> failures[] = {
      {"[]", "invalid length 0, expected struct RpcSimulateTransactionResult with 7 elements"},
      {"null", "invalid type: null, expected struct RpcSimulateTransactionResult"},
      {R"({"replacementBlockhash":{"blockhash":"h"}})", "missing field `lastValidBlockHeight`"},
      {R"({"logs":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"unitsConsumed":-1})", "invalid value: integer `-1`, expected u64"},
  };
  for (auto [text, message] : failures) {
    auto r = read_text<RpcSimulateTransactionResult>(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

}  // namespace
}  // namespace korbal_rpc_client_api
