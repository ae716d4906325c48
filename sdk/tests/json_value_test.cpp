#include "korbal_sdk/json/value.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace korbal::sdk::json {
namespace {

TEST(JsonValue, NumberKindsFollowTheLiteral) {
  struct Case {
    const char* text;
    Kind kind;
  };
  for (auto [text, kind] :
       {Case{"0", Kind::UInt}, Case{"9223372036854775807", Kind::UInt},
        Case{"18446744073709551615", Kind::UInt}, Case{"18446744073709551616", Kind::Float},
        Case{"-1", Kind::Int}, Case{"-9223372036854775808", Kind::Int},
        Case{"-9223372036854775809", Kind::Float}, Case{"-0", Kind::Float}, Case{"1.0", Kind::Float},
        Case{"5e2", Kind::Float}}) {
    auto doc = parse(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_EQ(doc->root().kind(), kind) << text;
  }
  auto minus_zero = parse("[-0]");
  ASSERT_TRUE(minus_zero);
  EXPECT_TRUE(std::signbit(minus_zero->root().element(0).as_float()));
}

TEST(JsonValue, FloatsAreTheNearestDoubleOfTheirLiteral) {
  struct Case {
    const char* text;
    double value;
  };
  for (auto [text, value] : {
           Case{"0.8479699021827475187e87", 0.8479699021827475187e87},
           Case{"0.206498584637703903e-100", 0.206498584637703903e-100},
           Case{"0.2741047040963190953e-30", 0.2741047040963190953e-30},
           Case{"0.8614556033673328550e52", 0.8614556033673328550e52},
           Case{"-0.8893990222459937e143", -0.8893990222459937e143},
           Case{"2.2250738585072011e-308", 2.2250738585072011e-308},
           Case{"1.7976931348623157e308", 1.7976931348623157e308},
           Case{"0.1", 0.1},
           Case{"18446744073709551616", 18446744073709551616.0},
       }) {
    auto doc = parse(std::string("[") + text + "]");
    ASSERT_TRUE(doc) << text;
    EXPECT_EQ(doc->root().element(0).as_float(), value) << text;
  }
}

TEST(JsonValue, RepeatedKeyKeepsFirstPositionAndLastValue) {
  auto doc = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(doc);
  Node root = doc->root();
  ASSERT_EQ(root.object_size(), 2u);
  EXPECT_EQ(root.entry(0).first, "a");
  EXPECT_EQ(root.entry(0).second.as_uint(), 3u);
  EXPECT_EQ(root.entry(1).first, "b");
}

TEST(JsonValue, DepthIsCappedAndTrailingTextRejected) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(max_parse_depth)));
  EXPECT_FALSE(parse(nested(max_parse_depth + 1)));
  EXPECT_FALSE(parse("{} x"));
  EXPECT_FALSE(parse(""));
  EXPECT_TRUE(parse(" {} \n"));
}

TEST(JsonValue, TextOfAPathologicalShapeFailsWithinItsMemoryBudget) {
  // Two bytes of text a value, 16 bytes of tree and as much again on the parser's stack (twice
  // that while the stack grows, as it does just past a power of two): far more than the budget's
  // multiple of the text. Real JSON (the large generated blocks) parses within it.
  std::string zeros = "[0";
  for (std::size_t i = 1; i < (std::size_t{4} << 20) + 16; ++i) zeros += ",0";
  zeros += "]";
  auto parsed = parse(zeros);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "the JSON text would take more than " +
                                        std::to_string(max_tree_bytes(zeros.size())) + " bytes as a tree");
  // A text of the same values with room to spare parses.
  std::string spaced = "[0";
  for (std::size_t i = 1; i < (std::size_t{1} << 16); ++i) spaced += ",                              0";
  EXPECT_TRUE(parse(spaced + "]"));
}

}  // namespace
}  // namespace korbal::sdk::json
