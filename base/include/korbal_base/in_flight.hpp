#pragma once
// A bound on work in flight: a loop takes a place before it starts a task and hands the place
// to the task, whose end frees it. Used where at most N fetches, blocks or publishes may run.

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace korbal {

namespace asio = boost::asio;

namespace detail {
struct InFlightState;
}

class InFlightLimit {
 public:
  // One taken place; destroying it frees the place. Pass it to the task by value (as a
  // coroutine parameter), so that the task's frame owns it however the task ends, even when it
  // never starts.
  class Place {
   public:
    Place(Place&&) noexcept = default;
    Place& operator=(Place&&) noexcept = default;
    ~Place();

   private:
    friend class InFlightLimit;
    explicit Place(std::shared_ptr<detail::InFlightState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::InFlightState> state_;
  };

  InFlightLimit(asio::any_io_executor executor, std::size_t limit);

  // Waits until fewer than the limit are taken, then takes a place. One coroutine at a time may
  // wait on a limit (the loop that starts the tasks).
  asio::awaitable<Place> take();
  // Waits until every place is free again.
  asio::awaitable<void> drain();
  std::size_t taken() const;

 private:
  std::shared_ptr<detail::InFlightState> state_;
};

}  // namespace korbal
