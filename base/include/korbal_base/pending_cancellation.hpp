#pragma once
// A pending cancellation: the cancellation of a spawned coroutine, held until the coroutine has
// started. A coroutine that is cancelled before its first run throws from the executor, outside
// any handler, and ends the process; so the spawner binds `slot()` to the spawn, routes every
// cancellation through `cancel`, and the coroutine calls `start()` first and gives up when a
// cancellation was held. Not thread-safe: every call runs on the coroutine's strand.

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>

namespace korbal {

class PendingCancellation {
 public:
  // For the spawn's completion handler: what `cancel` emits once the coroutine runs.
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  // The coroutine has started: later cancellations reach it at once. Gives what was held back
  // meanwhile (none when nothing was).
  boost::asio::cancellation_type start() {
    started_ = true;
    return requested_;
  }
  // The coroutine has ended: later cancellations do nothing.
  void finish() { finished_ = true; }

  // Held until start() when the coroutine has not started; passed on at once when it runs.
  void cancel(boost::asio::cancellation_type type = boost::asio::cancellation_type::terminal) {
    if (finished_) return;
    requested_ = requested_ | type;
    if (started_) signal_.emit(type);
  }

  // Whether a cancellation was asked for, before or after the start.
  bool requested() const { return requested_ != boost::asio::cancellation_type::none; }
  bool finished() const { return finished_; }

 private:
  boost::asio::cancellation_signal signal_;
  boost::asio::cancellation_type requested_ = boost::asio::cancellation_type::none;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace korbal
