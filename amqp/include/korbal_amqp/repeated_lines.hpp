#pragma once
// Collapses the repeats of one failure line, so that an outage of the broker writes a few lines
// a second instead of one per attempt. The first line of a kind is written; the same kind again
// within the period is only counted, and the next line of that kind written after the period
// says how many were left out. Safe to use from any thread.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korbal::common {

class RepeatedLines {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatedLines(std::chrono::milliseconds period = std::chrono::seconds(5)) : period_(period) {}

  // Whether a line of kind `key` is to be written now: nothing when it is left out; else the
  // text to append to it ("" or " (N more like it in the last S s)").
  std::optional<std::string> admit(std::string_view key);

 private:
  struct Kind {
    Clock::time_point written;
    std::size_t left_out = 0;
  };

  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::unordered_map<std::string, Kind> kinds_;
};

}  // namespace korbal::common
