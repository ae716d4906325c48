#pragma once
// Retry pacing: pauses that double from a first pause up to a ceiling (each taken with
// sleep_for, sleep.hpp).

#include <chrono>

namespace korbal {

class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds ceiling)
      : next_(first), ceiling_(ceiling) {}

  // The pause before the next try: the first pause, then twice the one before, never above the
  // ceiling.
  std::chrono::milliseconds next() {
    const auto pause = next_ < ceiling_ ? next_ : ceiling_;
    next_ = pause >= ceiling_ / 2 ? ceiling_ : pause * 2;
    return pause;
  }

  // From now on the pauses double on past the old ceiling, up to `ceiling` (a lower one is
  // ignored).
  void raise_ceiling(std::chrono::milliseconds ceiling) {
    if (ceiling > ceiling_) ceiling_ = ceiling;
  }

 private:
  std::chrono::milliseconds next_;
  std::chrono::milliseconds ceiling_;
};

}  // namespace korbal
