#pragma once
// The deadline of a connection's steps: opening it (the name lookup, the TCP connect, the TLS
// handshake, AUTH and SELECT) and each exchange. Its timer's handler runs on any thread of the
// runtime, beside the step it watches, so it touches nothing but this state, under its lock, and
// ends a step past its deadline through what the step watches: the socket, shut down (a pending
// connect, handshake, read or write then fails at once), or the name lookup, whose wait is ended
// (the lookup itself is cancelled by its owner). One wait serves many exchanges: the timer is set
// when an exchange starts and no wait is pending (or the pending one is due later than the new
// exchange), and a wait that ends before the exchange in progress is due waits again for that
// exchange's deadline.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace korbal::redis::detail {

class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  explicit Deadline(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  void start(std::chrono::milliseconds timeout);
  // Ends the step in progress; whether its deadline had passed.
  bool finish();
  // Whether the step in progress is past its deadline.
  bool passed();
  // The socket to shut down from now on; at once when the deadline has passed already.
  void watch(int descriptor);
  // What ends the wait of a step that has no socket yet; run at once when the deadline has
  // passed already. Run under this object's lock: it must not wait or resume anything in place.
  void watch(std::function<void()> on_expiry);
  // Nothing watched from here: called before a watched socket is closed, so that its descriptor,
  // once reused, is never shut down.
  void unwatch();
  // Before the socket is closed for good: the handler leaves everything alone from here.
  void close();

 private:
  using Clock = std::chrono::steady_clock;

  void wait();
  void went_off(std::uint64_t generation, const boost::system::error_code& ec);
  void expire();

  std::mutex mutex_;
  boost::asio::steady_timer timer_;
  bool waiting_ = false;
  bool in_progress_ = false;
  bool expired_ = false;
  bool closed_ = false;
  Clock::time_point due_;
  Clock::time_point waiting_due_;  // when the pending wait ends
  std::uint64_t generation_ = 0;   // of the latest wait; an older one's handler does nothing
  std::function<void()> on_expiry_;
};

}  // namespace korbal::redis::detail
