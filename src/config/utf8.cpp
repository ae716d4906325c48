/*
 * Steps through text by each utf8_length result; zero means invalid, and empty text is valid.
 */
#include "config/utf8.hpp"

#include "korbal_base/utf8.hpp"

namespace korbal::indexer {

bool valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = utf8_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace korbal::indexer
