// .env text: the parser with its quotes, escapes, line continuations and substitutions. The
// environment it consults is fixed, so every run of an input is the same.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "config/dotenv.hpp"

namespace {

const char* lookup(const char* name) {
  if (std::strcmp(name, "HOME") == 0) return "/home/user";
  if (std::strcmp(name, "A") == 0) return "value of a";
  if (std::strcmp(name, "EMPTY") == 0) return "";
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<korbal::indexer::dotenv::Entry> entries;
  auto parsed = korbal::indexer::dotenv::parse(std::string_view(reinterpret_cast<const char*>(data), size),
                                               entries, lookup);
  for (const auto& [key, value] : entries) korbal::fuzz::check(!key.empty(), "an entry without a name");
  (void)parsed;
  return 0;
}
