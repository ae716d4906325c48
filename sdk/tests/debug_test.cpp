/*
 * Checks the debug texts of strings, characters, optionals, lists and doubles, and of records and
 * tuples. format() returns its text, while the two writers put theirs into a string the caller
 * owns, which the test clears between uses.
 */
#include "korbal_sdk/debug.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korbal::sdk::debug {
namespace {

TEST(Debug, TextsAreQuotedAndEscaped) {
  struct Case {
    std::string text;
    std::string form;
  };
  // The length 9 keeps the bytes after the NUL, where a plain literal would end. U+0080 to U+009F
  // are escaped; U+00A0, the next one, is not.
  for (const auto& [text, form] : std::vector<Case>{
           {"plain", R"("plain")"},
           {"say \"hi\"", R"("say \"hi\"")"},
           {"back\\slash", R"("back\\slash")"},
           {"t\tn\nr\r", R"("t\tn\nr\r")"},
           {std::string("nul\0bell\x07", 9) + "\x1f\x7f", R"("nul\u{0}bell\u{7}\u{1f}\u{7f}")"},
           {"é'", "\"é'\""},
           {"c1 \xc2\x80\xc2\x85\xc2\x9f nbsp \xc2\xa0", "\"c1 \\u{80}\\u{85}\\u{9f} nbsp \xc2\xa0\""},
       }) {
    EXPECT_EQ(format(text), form);
  }
  // Each quote is escaped only inside its own kind of quotes.
  EXPECT_EQ(format('\''), R"('\'')");
  EXPECT_EQ(format('"'), R"('"')");
  EXPECT_EQ(format('x'), "'x'");
}

TEST(Debug, ValuesAndWriters) {
  EXPECT_EQ(format(std::optional<int>{}), "None");
  EXPECT_EQ(format(std::optional<std::int64_t>{-4}), "Some(-4)");
  EXPECT_EQ(format(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(format(std::vector<int>{}), "[]");
  EXPECT_EQ(format(0.1), "0.1");
  EXPECT_EQ(format(1e-7), "1e-7");
  EXPECT_EQ(format(2.0), "2.0");

  std::string out;
  // Without fields, finish() leaves the bare name.
  RecordWriter(out, "NodeUnhealthy").field("num_slots_behind", std::optional<std::uint64_t>{42}).finish();
  EXPECT_EQ(out, "NodeUnhealthy { num_slots_behind: Some(42) }");
  out.clear();
  RecordWriter(out, "Empty").finish();
  EXPECT_EQ(out, "Empty");
  out.clear();
  TupleWriter(out, "ForUser").value(std::string("m\"")).finish();
  EXPECT_EQ(out, R"(ForUser("m\""))");
}

}  // namespace
}  // namespace korbal::sdk::debug
