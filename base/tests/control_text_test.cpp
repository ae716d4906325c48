#include "korbal_base/control_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace korbal {
namespace {

TEST(ControlText, ControlCharactersAndBytesNotUtf8AreEscapedAndOtherTextKept) {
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
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // UTF-8 kept
      // C1 controls: CSI (a terminal's escape, as ESC [ is), NEL (a line break), the first and last.
      {"a\xc2\x9b"
       "2Jb\xc2\x85"
       "c",
       "a\\u009b2Jb\\u0085c"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},  // U+00A0 is no control
      // Bytes that are not UTF-8, each escaped: a lone C1 byte, a stray continuation, a cut
      // sequence, an overlong slash, a surrogate, past U+10FFFF, bytes never in UTF-8.
      {"x\x9by", "x\\x9by"},
      {"\xa9", "\\xa9"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xfe\xff", "\\xfe\\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_controls(c.text), c.escaped) << c.escaped;
    EXPECT_EQ(has_controls(c.text), c.text != c.escaped) << c.escaped;
  }
}

}  // namespace
}  // namespace korbal
