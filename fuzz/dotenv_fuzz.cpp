// .env text: the parser with its quotes, escapes, line continuations and substitutions. The
// environment it consults is fixed, so every run of an input is the same. Properties:
// - the entries read, written back one a line as double-quoted values (backslash, quote, dollar
//   and line feed escaped), read again as the same entries, without an error;
// - the reading of a text does not depend on whether its last line is the file's last: the text
//   followed by a line feed gives the same entries and the same success or failure;
// - a line that cannot be parsed, put after a text that parses, ends the parse with an error and the
//   entries of the text above it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "config/dotenv.hpp"

namespace {

namespace dotenv = korbal::indexer::dotenv;
using korbal::fuzz::check;

const char* lookup(const char* name) {
  if (std::strcmp(name, "HOME") == 0) return "/home/user";
  if (std::strcmp(name, "A") == 0) return "value of a";
  if (std::strcmp(name, "EMPTY") == 0) return "";
  return nullptr;
}

const char* no_variables(const char*) {
  return nullptr;
}

std::string written(const std::vector<dotenv::Entry>& entries) {
  std::string out;
  for (const auto& [key, value] : entries) {
    out += key + "=\"";
    for (char c : value) {
      if (c == '\\' || c == '"' || c == '$')
        out += {'\\', c};
      else if (c == '\n')
        out += "\\n";
      else
        out += c;
    }
    out += "\"\n";
  }
  return out;
}

std::string listed(const std::vector<dotenv::Entry>& entries) {
  std::string out;
  for (const auto& [key, value] : entries) out += key + " = [" + value + "]\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<dotenv::Entry> entries;
  const bool parsed = dotenv::parse(text, entries, lookup).has_value();
  for (const auto& entry : entries) check(!entry.first.empty(), "an entry without a name");

  const std::string again_text = written(entries);
  std::vector<dotenv::Entry> again;
  check(dotenv::parse(again_text, again, no_variables).has_value(), "entries written back do not parse",
        again_text);
  check(again == entries, "entries written back read differently", listed(entries) + "--\n" + listed(again));

  std::vector<dotenv::Entry> followed;
  const bool followed_parsed = dotenv::parse(std::string(text) + "\n", followed, lookup).has_value();
  check(followed_parsed == parsed, parsed ? "a text that parses fails before a line feed"
                                          : "a text that fails parses before a line feed");
  check(followed == entries, "a text reads differently before a line feed",
        listed(entries) + "--\n" + listed(followed));

  if (parsed) {
    std::vector<dotenv::Entry> cut;
    check(!dotenv::parse(std::string(text) + "\n=\n", cut, lookup).has_value(),
          "a line without a name after a parsed text passed");
    check(cut == entries, "a bad line after a parsed text changed the entries above it", listed(cut));
  }
  return 0;
}
