#include "korbal_base/control_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace korbal {
namespace {

TEST(ControlText, ControlCharactersAreEscapedAndOtherTextKept) {
  struct Case {
    std::string text, escaped;
  };
  const Case cases[] = {
      {"plain text, quotes \" and \\ kept", "plain text, quotes \" and \\ kept"},
      {"", ""},
      {"node is behind\n2026-12-17T00:00:00Z INFO forged",
       "node is behind\\n2026-12-17T00:00:00Z INFO forged"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "nul\\x00esc\\x1b[2Jdel\\x7f"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},  // bytes above ASCII are not control characters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_controls(c.text), c.escaped) << c.escaped;
    EXPECT_EQ(has_controls(c.text), c.text != c.escaped) << c.escaped;
  }
}

}  // namespace
}  // namespace korbal
