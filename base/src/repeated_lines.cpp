/*
 * Thins out repeated lines by key: admit lets a key's first line through and counts those that
 * follow within period_. The count goes out as a suffix on the next admitted line or, if none
 * comes, as a line of its own from take_left_out. Both work on kinds_ under mutex_.
 */
#include "korbal_base/repeated_lines.hpp"

#include <fmt/format.h>

namespace korbal {

namespace {
// Kinds kept at most; past it the ones not seen for a period are forgotten.
constexpr std::size_t max_kinds = 1024;
}  // namespace

// Nullopt means the line is to be left out; a string, often empty, is the suffix for a line that
// may be written.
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
    any_left_out_.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  std::string suffix = kind.left_out != 0 ? more_like_it(kind.left_out, now - kind.written) : std::string();
  kind = Kind{now, 0};
  return suffix;
}

std::vector<std::string> RepeatedLines::take_left_out() {
  std::vector<std::string> lines;
  if (!any_left_out_.load(std::memory_order_relaxed)) return lines;
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  bool still_held = false;
  for (auto& [key, kind] : kinds_) {
    if (kind.left_out == 0) continue;
    // At most one line of a kind per period, also while failures and successes alternate.
    if (now - kind.written < period_) {
      still_held = true;
      continue;
    }
    lines.push_back(key + more_like_it(kind.left_out, now - kind.written));
    // Starts a new period, so a line of this key arriving right after is counted, not admitted.
    kind = Kind{now, 0};
  }
  // Stays set while counts are held back, or the next call would return early and miss them.
  any_left_out_.store(still_held, std::memory_order_relaxed);
  return lines;
}

std::string RepeatedLines::more_like_it(std::size_t left_out, Clock::duration since) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return fmt::format(" ({} more like it in the last {} s)", left_out, seconds);
}

}  // namespace korbal
