#pragma once
// Text from outside (a server's error message, a header value) on its way into a log line or a
// stored row: its control characters are written as escapes, so that it cannot end a log line and
// forge the next one, move the terminal's cursor or hide what follows.

#include <string>
#include <string_view>

namespace korbal {

// Whether `text` holds a control character (below 0x20, or 0x7F).
bool has_controls(std::string_view text);

// `text` with every control character escaped: \n, \r and \t by those names, any other as \xHH.
// Text without control characters comes back unchanged.
std::string escape_controls(std::string_view text);

}  // namespace korbal
