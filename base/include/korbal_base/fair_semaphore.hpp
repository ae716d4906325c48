#pragma once
// A fair semaphore: a count of permits for coroutines that serves waiters first come, first served.
// It bounds what runs at once (a task scope's children, pooled connections in use, the accounts
// of one owner written at a time). A waiter that is cancelled, or whose coroutine is destroyed,
// never takes a permit with it: a permit granted to it at that moment passes on to the next
// waiter. Not for waking one waiter on an event: that is a channel's job.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace korbal {

class FairSemaphore {
  struct State;

 public:
  // Held while the permit is in use; returned when destroyed.
  class Permit {
   public:
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();

   private:
    friend class FairSemaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit FairSemaphore(std::size_t permits);

  // A permit, once every earlier waiter has had one; none when the caller was cancelled meanwhile.
  boost::asio::awaitable<std::optional<Permit>> acquire() const;

  // A permit at once, when one is free and nobody waits; else none, and nothing is queued.
  std::optional<Permit> try_acquire() const;

  // Permits not held by anyone.
  std::size_t available() const;
  // Callers waiting for a permit.
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korbal
