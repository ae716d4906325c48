#pragma once
// Collapses the repeats of one failure line, so that an outage (of the broker, of the endpoints)
// writes a few lines a second instead of one per attempt. The first line of a kind is written; the same kind
// again within the period is only counted, and the next line of that kind written after the period says how
// many were left out. When the failures end (an outage is over), `take_left_out` gives the counts that no
// later line of their kind would write. Safe to use from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korbal {

class RepeatedLines {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatedLines(std::chrono::milliseconds period = std::chrono::seconds(5)) : period_(period) {}

  // Whether a line of kind `key` is to be written now: nothing when it is left out; else the
  // text to append to it ("" or " (N more like it in the last S s)").
  std::optional<std::string> admit(std::string_view key);

  // Every kind with lines left out since its last written line a period ago or more, as "<key>
  // (N more like it in the last S s)"; those kinds start afresh. Cheap when nothing was left out,
  // so that every success can call it.
  std::vector<std::string> take_left_out();

 private:
  struct Kind {
    Clock::time_point written;
    std::size_t left_out = 0;
  };

  static std::string more_like_it(std::size_t left_out, Clock::duration since);

  std::chrono::milliseconds period_;
  std::atomic<bool> any_left_out_{false};
  std::mutex mutex_;
  std::unordered_map<std::string, Kind> kinds_;
};

}  // namespace korbal
