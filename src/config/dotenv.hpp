#pragma once
// Loading of a `.env` file into the process environment before the options are read.
//
// The file is looked for in the working directory and then in each parent directory. Its
// `KEY=VALUE` entries become environment variables unless the variable is already set, so the
// process environment wins over the file and, within the file, the first entry of a name wins.
// A line that cannot be parsed ends the loading there; the entries above it stay set.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korbal_base/error.hpp"

namespace korbal::indexer::dotenv {

// One `KEY=VALUE` entry with quotes, escapes and `$NAME` / `${NAME}` substitutions resolved.
using Entry = std::pair<std::string, std::string>;

// Reads the entries of `text` in order. Parsing stops at the first line that cannot be parsed:
// `entries` then holds those above it and the result is an error. `lookup` gives the value of a
// variable of the process environment for substitutions (nullptr when unset).
Result<void> parse(std::string_view text, std::vector<Entry>& entries, const char* (*lookup)(const char*));

// The `.env` file that the loader takes when started in `start`: the nearest regular file named
// `.env` in `start` or one of its parents. An error when there is none or a candidate cannot
// be examined.
Result<std::filesystem::path> find(const std::filesystem::path& start);

// Finds the file from the working directory, sets its entries in the process environment as
// described above, and returns the path it loaded.
Result<std::filesystem::path> load();

}  // namespace korbal::indexer::dotenv
