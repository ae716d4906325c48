#pragma once
// Text from outside (a server's error message, a header value) on its way into a log line or a
// stored row: its control characters are written as escapes, so that it cannot end a log line and
// forge the next one, move the terminal's cursor or hide what follows.

#include <string>
#include <string_view>

namespace korbal {

// Whether `text` holds a control character (C0: below 0x20, DEL: 0x7F, C1: U+0080 to U+009F) or
// a byte that is not part of well-formed UTF-8.
bool has_controls(std::string_view text);

// `text` with every control character escaped: \n, \r and \t by those names, any other C0 and
// DEL as \xHH, a C1 control as \u00HH, and each byte that is not part of well-formed UTF-8 as
// \xHH (a terminal may read a lone 0x9B as a control). Text without any comes back unchanged.
std::string escape_controls(std::string_view text);

}  // namespace korbal
