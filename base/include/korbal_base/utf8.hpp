#pragma once
// Reading UTF-8 one character at a time, strictly: text from outside is checked or escaped by it.

#include <cstddef>
#include <string_view>

namespace korbal {

// The length (1 to 4) of the well-formed UTF-8 character that non-empty `text` starts with, or 0
// when it starts with none: a stray continuation byte, an overlong form, a surrogate, a code point
// past U+10FFFF, or a sequence cut short.
std::size_t utf8_length(std::string_view text);

}  // namespace korbal
