#pragma once
// The accounts of one full load that failed, by kind: each one is logged at DEBUG with its own
// line, and the load ends with one WARN line per kind, the first error of the kind and how many
// more there were. An outage fails thousands of accounts with one error; a line each would bury
// the log.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace korbal::indexer {

class LoadFailures {
 public:
  // One account's failure: `line` is the fixed text of its log line, `message` what follows it;
  // failures of one line and one `kind` are counted together. Both texts are copied: the caller's
  // may be gone by the time of the report.
  void note(spdlog::logger& log, std::string_view line, std::string_view kind, std::string message);
  // One WARN line per kind, in the order the kinds first failed.
  void report(spdlog::logger& log) const;

 private:
  struct Kind {
    std::string line;
    std::string kind;
    std::string first;
    std::uint64_t count = 0;
  };
  std::vector<Kind> kinds_;
};

// The fixed text of a write's failure: its message up to the first ": ".
std::string_view failed_step(std::string_view message);

}  // namespace korbal::indexer
