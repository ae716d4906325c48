#pragma once
// A fair semaphore: a count of units for coroutines that serves waiters first come, first served.
// It bounds what runs at once (a task scope's children, pooled connections in use, the accounts
// of one owner written at a time), one unit per permit, and what is held at once when a permit
// takes units in proportion to its size (a byte budget). A waiter that is cancelled, or whose
// coroutine is destroyed, never takes units with it: units granted to it at that moment pass on
// to the next waiter. A request for more units than the semaphore has waits until every unit is
// free and then holds them all and the rest past the capacity: it is served, alone. A permit may
// also grow past the capacity without waiting (`grow`): what is held past it is paid off by the
// units returned next, and nobody new is served until the count is back within the capacity. Not
// for waking one waiter on an event: that is a channel's job.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace korbal {

class FairSemaphore {
  struct State;

 public:
  // Held while its units are in use; they are returned when it is destroyed.
  class Permit {
   public:
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();

    // The units it holds.
    std::size_t units() const { return units_; }
    // `n` more units at once, when they are free and nobody waits; else false and nothing changes.
    bool try_grow(std::size_t n);
    // `n` more units now, whether they are free or not: those that are not are held past the
    // capacity. For a holder that cannot wait (bytes that have arrived).
    void grow(std::size_t n);
    // Returns `n` of its units (at most all of them) now.
    void shrink(std::size_t n);

   private:
    friend class FairSemaphore;
    Permit(std::shared_ptr<State> state, std::size_t units) : state_(std::move(state)), units_(units) {}
    std::shared_ptr<State> state_;
    std::size_t units_ = 0;
  };

  explicit FairSemaphore(std::size_t units);

  // A permit of `units`, once every earlier waiter has had its own (for more units than the
  // capacity: once every unit is free); none when the caller was cancelled meanwhile.
  boost::asio::awaitable<std::optional<Permit>> acquire(std::size_t units = 1) const;

  // A permit of `units` at once, when they are free (or, for more than the capacity, every unit is)
  // and nobody waits; else none, and nothing is queued.
  std::optional<Permit> try_acquire(std::size_t units = 1) const;

  // Every unit, held or not.
  std::size_t capacity() const;
  // `units` more in all, served at once to the waiters they fit.
  void add_units(std::size_t units);
  // Units not held by anyone.
  std::size_t available() const;
  // Units held past the capacity.
  std::size_t overdrawn() const;
  // Callers waiting for units.
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korbal
