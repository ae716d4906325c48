#pragma once
// Waiting for a condition that another thread or process makes true: checked at once, then after
// pauses that grow from a millisecond to 50 ms (quick for a condition that holds soon, light on a
// database or a process's output that is read for seconds), until it holds or the limit passes.

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace korbal::testing {

// Whether `condition` became true within `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::chrono::milliseconds pause{1};; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace korbal::testing
