#pragma once
// The time stamps of the chain's timeline lines (SimulatedChainOptions::timeline): milliseconds
// since the Unix epoch, so that another process's stamps (a listener's) compare with them.

#include <chrono>
#include <cstdint>

namespace korbal::testing::simulated {

inline std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace korbal::testing::simulated
