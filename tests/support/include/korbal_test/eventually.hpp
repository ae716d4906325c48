#pragma once
// Waiting for a condition that another thread makes true: checked every millisecond until it
// holds or the limit passes.

#include <chrono>
#include <functional>
#include <thread>

namespace korbal::testing {

// Whether `condition` became true within `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (auto deadline = std::chrono::steady_clock::now() + limit;;
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace korbal::testing
