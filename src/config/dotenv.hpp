#pragma once
// Loading of a `.env` file into the process environment before the options are read.
//
// The file is looked for in the working directory and then in each parent directory. Its
// `KEY=VALUE` entries become environment variables unless the variable is already set, so the
// process environment wins over the file and, within the file, the first entry of a name wins. A
// variable whose value is not valid UTF-8 counts as unset: an entry of its name replaces it.
// A line that cannot be parsed ends the loading there; the entries above it stay set.

#include <sys/types.h>

#include <filesystem>
#include <optional>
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

// Why a `.env` file of this owner and mode is not applied for `user`: one that is not a regular
// file, is owned by neither `user` nor root, or is writable by its group or others could have been
// written by someone else (in /tmp, say), who would then choose the service's environment.
std::optional<std::string> untrusted_because(uid_t owner, mode_t mode, uid_t user);

// Finds the file from the working directory, sets its entries in the process environment as
// described above, and returns the path it loaded. A file that untrusted_because refuses is not
// applied (one WARN says why), and no farther file is looked for.
Result<std::filesystem::path> load();

}  // namespace korbal::indexer::dotenv
