#pragma once
// UTF-8 validity of texts from the command line, the environment and the .env file.

#include <string_view>

namespace korbal::indexer {

bool valid_utf8(std::string_view text);

}  // namespace korbal::indexer
