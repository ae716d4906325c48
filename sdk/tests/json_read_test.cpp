// The reading rules on small described types of the test's own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_test_support.hpp"
#include "korbal_sdk/json/read.hpp"

namespace korbal::sdk {
namespace test_types {

// Shaped like a block: three required keys, four defaulted, two optional.
struct Block {
  std::string blockhash;
  std::string previous_blockhash;
  std::uint64_t parent_slot = 0;
  std::vector<std::uint8_t> d3;
  // The nonzero initial value lets rows without this key show that the member's own default
  // survives, rather than a zero being written.
  std::uint16_t d4 = 7;
  std::string d5;
  bool d6 = false;
  // For the optional members an absent key and a null both give None. For the defaulted ones only
  // absence is accepted; a null is a type error.
  std::optional<std::int64_t> o7;
  std::optional<double> o8;
};

// Has a single field so that the length error can be checked in its singular wording, "1 element".
// It also serves as the record alternative of Wrapped.
struct Single {
  std::uint32_t value = 0;
};

struct AccountIndex {
  std::uint8_t account_index = 0;
};

// A tagged enumeration with every payload shape.
struct Shape {
  // The enumerators stand in the same order as the variants listed in Describe<Shape> and as the
  // alternatives of payload. Keep all three in step when adding one.
  enum class Kind : std::uint8_t { Empty, Code, Pair, Indexed };
  Kind kind{};
  std::variant<std::monostate, std::uint32_t, std::tuple<std::uint8_t, std::string>, AccountIndex> payload;
};

// One, two and four variants each get their own wording in the unknown-variant error: "expected
// `Red`", "expected `Left` or `Right`" and "expected one of" followed by the list. Colour, Side
// and Shape cover these cases.
enum class Colour : std::uint8_t { Red };
enum class Side : std::uint8_t { Left, Right };

// The order of the template arguments is the order of the attempts: a small number, then the
// record, then a text.
struct Wrapped : UntaggedUnion<std::uint8_t, Single, std::string> {
  using UntaggedUnion::UntaggedUnion;
};

// An array-only record, as an untagged alternative written as a two-element array.
struct Encoded {
  std::string text;
  Side side{};
};

}  // namespace test_types

using namespace test_types;

// The specializations stand outside test_types because Describe belongs to the enclosing
// namespace, and ahead of the tests because a specialization must be declared before its first
// use.
template <>
struct Describe<Block> {
  // The order of the entries matters twice: it assigns positions in the array form, and it decides
  // which of several missing keys is reported.
  static constexpr auto record = record_of<Block>(
      "Block", required("blockhash", &Block::blockhash),
      required("previousBlockhash", &Block::previous_blockhash), required("parentSlot", &Block::parent_slot),
      defaulted("d3", &Block::d3), defaulted("d4", &Block::d4), defaulted("d5", &Block::d5),
      defaulted("d6", &Block::d6), optional("o7", &Block::o7), optional("o8", &Block::o8));
};
template <>
struct Describe<Single> {
  static constexpr auto record = record_of<Single>("Single", required("value", &Single::value));
};
template <>
struct Describe<AccountIndex> {
  static constexpr auto record =
      record_of<AccountIndex>("AccountIndex", required("account_index", &AccountIndex::account_index));
};
template <>
struct Describe<Shape> {
  static constexpr std::string_view name = "Shape";
  // The number beside each name matches the position of its payload alternative: 0 is the empty
  // one, 1 the integer, 2 the tuple, 3 the record. Colour and Side have no payloads and give no
  // numbers.
  static constexpr std::array variants{Variant{"Empty", 0}, Variant{"Code", 1}, Variant{"Pair", 2},
                                       Variant{"Indexed", 3}};
};
template <>
struct Describe<Colour> {
  static constexpr std::string_view name = "Colour";
  static constexpr std::array variants{Variant{"Red"}};
};
template <>
struct Describe<Side> {
  static constexpr std::string_view name = "Side";
  static constexpr std::array variants{Variant{"Left"}, Variant{"Right"}};
};
template <>
struct Describe<Wrapped> {
  // This text ends the error given when no alternative fits. The errors of the individual
  // alternatives do not appear in it.
  static constexpr std::string_view untagged = "Wrapped";
};
template <>
struct Describe<Encoded> {
  // tuple_of makes the record readable from an array only. The full name "Holder::Encoded" is used
  // in errors, while a printed value shows just "Encoded".
  static constexpr auto record = tuple_of<Encoded>("Holder::Encoded", required("text", &Encoded::text),
                                                   required("side", &Encoded::side));
};

namespace {

using testing::expect_outcomes;

// Unknown keys are skipped with everything nested in them, and of a repeated key the last value
// counts, so parentSlot 1 followed by 2 gives 2. A null under a required key is a type error, not
// a missing field. In the row with o7 and d4 both null, o7 passes and d4 fails. The integer 3 is
// accepted for o8 and becomes 3.0.
TEST(JsonRead, RecordObjectForm) {
  expect_outcomes<Block>({
      {R"({"blockhash":"x","previousBlockhash":"y","parentSlot":5,"extra":{"deep":[1,-2]}})",
       R"(Block { blockhash: "x", previous_blockhash: "y", parent_slot: 5, d3: [], d4: 7, d5: "", d6: false, o7: None, o8: None })"},
      {R"({"previousBlockhash":"y","parentSlot":5})", "error: missing field `blockhash`"},
      {R"({"parentSlot":5})", "error: missing field `blockhash`"},
      {R"({"blockhash":null,"previousBlockhash":"y","parentSlot":5})",
       "error: invalid type: null, expected a string"},
      // The first failing entry wins over a missing key.
      {R"({"parentSlot":-5})", "error: invalid value: integer `-5`, expected u64"},
      {R"({"blockhash":"x","previousBlockhash":"y","parentSlot":5,"o7":null,"o8":3,"d4":null})",
       "error: invalid type: null, expected u16"},
      {R"({"blockhash":"x","previousBlockhash":"y","parentSlot":1,"parentSlot":2,"o7":-3,"o8":3,"d3":[1,2]})",
       R"(Block { blockhash: "x", previous_blockhash: "y", parent_slot: 2, d3: [1, 2], d4: 7, d5: "", d6: false, o7: Some(-3), o8: Some(3.0) })"},
      {"null", "error: invalid type: null, expected struct Block"},
      {R"("abc")", R"(error: invalid type: string "abc", expected struct Block)"},
  });
}

// The length in a too-short error is the position of the first absent element that has no default,
// not always the size of the array. ["x","y",5] lacks positions 3 to 8; 3 to 6 are defaulted, so
// reading stops at o7 and reports 7. ["x","y"] stops at parentSlot and reports 2. Optional members
// must therefore be written in an array, if only as null. Surplus elements give a different
// message, with the real size.
TEST(JsonRead, RecordArrayForm) {
  expect_outcomes<Block>({
      {R"(["x","y",5,[1],2,"z",true,-1,0.5])",
       R"(Block { blockhash: "x", previous_blockhash: "y", parent_slot: 5, d3: [1], d4: 2, d5: "z", d6: true, o7: Some(-1), o8: Some(0.5) })"},
      {R"(["x","y",5])", "error: invalid length 7, expected struct Block with 9 elements"},
      {R"(["x","y"])", "error: invalid length 2, expected struct Block with 9 elements"},
      {R"(["x","y",5,[],0,"",false,null,null,10])",
       "error: invalid length 10, expected fewer elements in array"},
      // Elements are read before the length is judged.
      {R"(["x","y",-5])", "error: invalid value: integer `-5`, expected u64"},
  });
  expect_outcomes<Single>({
      {"[]", "error: invalid length 0, expected struct Single with 1 element"},
      {"[3]", "Single { value: 3 }"},
  });
  // The object is refused although its keys match the field names, since this record is read by
  // position alone.
  expect_outcomes<Encoded>({
      {R"(["t","Right"])", R"(Encoded("t", Right))"},
      {R"(["t"])", "error: invalid length 1, expected tuple variant Holder::Encoded with 2 elements"},
      {R"({"text":"t","side":"Left"})", "error: invalid type: map, expected tuple variant Holder::Encoded"},
  });
}

// An integer outside the range is an invalid value, whereas a number written with a point or
// exponent is an invalid type, even when it is whole: 1.0 fails for u8, and 5e2 is reported as
// 500.0.
TEST(JsonRead, IntegerWidths) {
  expect_outcomes<std::uint8_t>({
      {"255", "255"},
      {"256", "error: invalid value: integer `256`, expected u8"},
      {"-1", "error: invalid value: integer `-1`, expected u8"},
      {"1.0", "error: invalid type: floating point `1.0`, expected u8"},
      {"5e2", "error: invalid type: floating point `500.0`, expected u8"},
      {R"("5")", R"(error: invalid type: string "5", expected u8)"},
      {"true", "error: invalid type: boolean `true`, expected u8"},
  });
  expect_outcomes<std::uint16_t>(
      {{"65535", "65535"}, {"65536", "error: invalid value: integer `65536`, expected u16"}});
  expect_outcomes<std::uint32_t>(
      {{"4294967295", "4294967295"},
       {"4294967296", "error: invalid value: integer `4294967296`, expected u32"}});
  // 18446744073709551616 is 2^64, one more than u64 can hold. It is treated as floating point, so
  // the error concerns the type and not the range. A negative zero is likewise floating point,
  // while -1 stays an integer and fails on its value.
  expect_outcomes<std::uint64_t>({
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "error: invalid type: floating point `18446744073709551616.0`, expected u64"},
      {"-0", "error: invalid type: floating point `-0.0`, expected u64"},
      {"-1", "error: invalid value: integer `-1`, expected u64"},
  });
  // 9223372036854775808 is 2^63. It still fits an unsigned 64-bit integer, so it is reported as an
  // integer out of range for i64.
  expect_outcomes<std::int64_t>({
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "error: invalid value: integer `9223372036854775808`, expected i64"},
      {"[]", "error: invalid type: sequence, expected i64"},
  });
  // The conversion goes one way: integers are accepted where a double is wanted, but
  // floating-point numbers are refused by the integer types.
  expect_outcomes<double>(
      {{"3", "3.0"}, {"-2", "-2.0"}, {"1e300", "1e300"}, {"{}", "error: invalid type: map, expected f64"}});
  expect_outcomes<bool>({{"false", "false"}, {"0", "error: invalid type: integer `0`, expected a boolean"}});
  // Surrounding spaces belong to the string and are kept; the printed form escapes the quote and
  // the newline again.
  expect_outcomes<std::string>(
      {{R"(" a\"\n ")", R"(" a\"\n ")"}, {"null", "error: invalid type: null, expected a string"}});
}

TEST(JsonRead, ListsPairsAndOptionals) {
  expect_outcomes<std::vector<std::uint8_t>>({
      {"[]", "[]"},
      {"[1,2]", "[1, 2]"},
      {"null", "error: invalid type: null, expected a sequence"},
      {"[1,300]", "error: invalid value: integer `300`, expected u8"},
  });
  // Only null becomes None; other input goes to the inner type, here a list.
  expect_outcomes<std::optional<std::vector<std::uint8_t>>>({{"null", "None"}, {"[1]", "Some([1])"}});
  // Too few and too many elements give different messages. The short case names the tuple and its
  // size, the long one only asks for fewer elements.
  expect_outcomes<std::pair<std::string, std::uint8_t>>({
      {R"(["a",1])", R"(("a", 1))"},
      {R"(["a"])", "error: invalid length 1, expected a tuple of size 2"},
      {"[]", "error: invalid length 0, expected a tuple of size 2"},
      {R"(["a",1,2])", "error: invalid length 3, expected fewer elements in array"},
      {"{}", "error: invalid type: map, expected a tuple of size 2"},
  });
}

// A variant is written as a bare name or as an object with exactly one key; the bare name works
// only without a payload. The key count is checked first, so two known names still fail. An empty
// array under Pair is reported as null, while [1] gets a length error. Indexed takes its record as
// an object only, although a record read directly also accepts an array. Names must match in case.
TEST(JsonRead, NameTaggedEnumerations) {
  expect_outcomes<Shape>({
      {R"("Empty")", "Empty"},
      {R"({"Empty":null})", "Empty"},
      {R"({"Empty":5})", "error: invalid type: integer `5`, expected unit"},
      {R"({"Code":7})", "Code(7)"},
      {R"("Code")", "error: invalid type: unit variant, expected newtype variant"},
      {R"({"Code":-7})", "error: invalid value: integer `-7`, expected u32"},
      {R"({"Pair":[1,"a"]})", R"(Pair(1, "a"))"},
      {R"("Pair")", "error: invalid type: unit variant, expected tuple variant"},
      {R"({"Pair":{}})", "error: invalid type: map, expected tuple variant"},
      {R"({"Pair":[]})", "error: invalid type: null, expected tuple variant Shape::Pair"},
      {R"({"Pair":[1]})", "error: invalid length 1, expected tuple variant Shape::Pair with 2 elements"},
      {R"({"Pair":[1,"a",2]})", "error: invalid length 3, expected fewer elements in array"},
      {R"({"Pair":[256,5]})", "error: invalid value: integer `256`, expected u8"},
      {R"({"Indexed":{"account_index":4,"extra":true}})", "Indexed { account_index: 4 }"},
      {R"("Indexed")", "error: invalid type: unit variant, expected struct variant"},
      {R"({"Indexed":[4]})", "error: invalid type: sequence, expected struct variant"},
      {R"({"Indexed":{}})", "error: missing field `account_index`"},
      {R"({"Empty":null,"Code":1})", "error: invalid value: map, expected map with a single key"},
      {"{}", "error: invalid value: map, expected map with a single key"},
      {"5", "error: invalid type: integer `5`, expected string or map"},
      {"null", "error: invalid type: null, expected string or map"},
      {"[]", "error: invalid type: sequence, expected string or map"},
      {R"("empty")", "error: unknown variant `empty`, expected one of `Empty`, `Code`, `Pair`, `Indexed`"},
  });
  expect_outcomes<Colour>(
      {{R"("Red")", "Red"}, {R"("red")", "error: unknown variant `red`, expected `Red`"}});
  // A variant without payload may also be written as an object holding null. Names are compared
  // exactly, so the leading space makes " Left" unknown.
  expect_outcomes<Side>({{R"({"Right":null})", "Right"},
                         {R"(" Left")", "error: unknown variant ` Left`, expected `Left` or `Right`"}});
}

// {"value":300} is no u8, so the record is tried next and its u32 holds 300. With -1 the record
// fails as well, and an object is no string, so nothing is left.
TEST(JsonRead, UntaggedUnionsTakeTheFirstFit) {
  expect_outcomes<Wrapped>({
      {"7", "7"},
      {R"({"value":300})", "Single { value: 300 }"},
      {R"("s")", R"("s")"},
      // 300 fails the u8 alternative and, being no object or string, every other one.
      {"300", "error: data did not match any variant of untagged enum Wrapped"},
      {R"({"value":-1})", "error: data did not match any variant of untagged enum Wrapped"},
  });
}

// An absent key is read as if it held null, which an optional turns into an empty result. A key
// that is present is read like any other value.
TEST(JsonRead, ReadMemberTreatsAbsentAsNull) {
  auto doc = json::parse(R"({"a":[1]})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::read_member<std::optional<std::vector<std::uint8_t>>>(doc->root(), "b").value(),
            std::nullopt);
  EXPECT_EQ(json::read_member<std::vector<std::uint8_t>>(doc->root(), "a").value(),
            std::vector<std::uint8_t>{1});
}

// With json::Document as the element type no shape is imposed: each element is kept as JSON, and
// serializing it gives back the nested array and its null unchanged.
TEST(JsonRead, DocumentMemberKeepsAnyValue) {
  auto doc = json::parse(R"([{"x":[1,null]}])");
  ASSERT_TRUE(doc);
  auto value = json::read_as<std::vector<json::Document>>(doc->root());
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)[0].serialize(), R"({"x":[1,null]})");
}

}  // namespace
}  // namespace korbal::sdk
