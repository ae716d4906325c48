/*
 * Thins out repeated lines: for each key one line is admitted, those that follow within period_
 * are only counted, and the next one admitted carries that count as a suffix.
 */
#include "korbal_amqp/repeated_lines.hpp"

#include <fmt/format.h>

namespace korbal::common {

namespace {
// Kinds kept at most; past it the ones not seen for a period are forgotten.
constexpr std::size_t max_kinds = 1024;
}  // namespace

std::optional<std::string> RepeatedLines::admit(std::string_view key) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  auto found = kinds_.find(std::string(key));
  if (found == kinds_.end()) {
    if (kinds_.size() >= max_kinds)
      std::erase_if(kinds_, [&](const auto& entry) { return now - entry.second.written >= period_; });
    kinds_.emplace(std::string(key), Kind{now, 0});
    return std::string();
  }
  Kind& kind = found->second;
  if (now - kind.written < period_) {
    ++kind.left_out;
    return std::nullopt;
  }
  std::string suffix;
  if (kind.left_out != 0) {
    // With a period of 60 s, a line admitted at 0 s, four left out and one at 75 s give " (4 more
    // like it in the last 75 s)".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - kind.written).count();
    suffix = fmt::format(" ({} more like it in the last {} s)", kind.left_out, seconds);
  }
  kind = Kind{now, 0};
  return suffix;
}

}  // namespace korbal::common
