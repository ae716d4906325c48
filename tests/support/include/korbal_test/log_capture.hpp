#pragma once
// Captures the lines that one logging target writes while the capture lives.
//
//   korbal::testing::LogCapture log("korbal_program_indexer::rpc_poller", spdlog::level::debug);
//   ... run the code ...
//   EXPECT_TRUE(log.contains("DEBUG", "Fetching blocks range"));
//
// One capturing sink is added to a target's logger the first time that target is captured and
// stays there: a logger's sinks must not change while other threads log through it. The sink
// hands each line to the live captures of the logger that wrote it. A capture given a level sets
// the target's level for its life and puts the previous level back when it ends.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/common.h>

#include "korbal_base/log.hpp"

namespace korbal::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string target, std::optional<spdlog::level::level_enum> level = std::nullopt);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "LEVEL message" per line, level in upper case (INFO, WARN, ERROR, ...).
  std::vector<std::string> lines() const;
  bool contains(const std::string& level, const std::string& text_part) const;
  // Waits until `done` holds for the lines captured so far; false after `timeout`.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                  std::chrono::milliseconds timeout) const;

  struct Lines;  // what one capture has taken, shared with the sink

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Lines> lines_;
  std::optional<spdlog::level::level_enum> previous_level_;
};

}  // namespace korbal::testing
