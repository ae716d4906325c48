#pragma once
// A byte budget: a fair semaphore whose units are bytes, so that what many holders keep in memory
// at once stays within one bound. A holder takes a charge before its bytes exist (an estimate),
// resizes it as they arrive and gives it back when it frees them. A charge waits only when it is
// taken (its admission); once held it never waits again: it grows with free bytes where it can
// (`try_resize`), and with bytes that have arrived whether they are free or not (`resize`), so that
// no holder waits for bytes while it keeps some (which could leave every holder waiting for the
// others). While more than the budget is charged, nobody new is admitted: the excess is bounded by
// what the holders admitted before it need. A charge of more bytes than the budget has waits until
// nothing else is held and then is served alone.
//
// Copies share the budget. Thread-safe.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "korbal_base/fair_semaphore.hpp"

namespace korbal {

class ByteBudget {
  struct Totals;

 public:
  // The bytes one holder has charged.
  class Charge {
   public:
    Charge(Charge&&) noexcept = default;
    Charge& operator=(Charge&& other) noexcept;
    ~Charge();

    std::size_t bytes() const { return bytes_; }
    // Charges `bytes` in all: a smaller figure gives the difference back now, a larger one takes
    // it when it is free at once and nobody waits (or whatever it is, when this charge holds the
    // whole budget); false, with nothing changed, when it cannot.
    bool try_resize(std::size_t bytes);
    // Charges `bytes` in all now, past the budget's limit if need be: for bytes that are held
    // already or about to be, which waiting would not free.
    void resize(std::size_t bytes);

   private:
    friend class ByteBudget;
    Charge(std::shared_ptr<Totals> totals, FairSemaphore::Permit permit, std::size_t bytes);
    void give_back() noexcept;
    std::shared_ptr<Totals> totals_;
    FairSemaphore::Permit permit_;
    std::size_t bytes_ = 0;
  };

  explicit ByteBudget(std::size_t bytes);

  // A charge of `bytes`, once every earlier waiter has had its own; none when the caller was
  // cancelled meanwhile.
  boost::asio::awaitable<std::optional<Charge>> acquire(std::size_t bytes) const;
  // A charge of `bytes` at once when they are free and nobody waits; else none.
  std::optional<Charge> try_acquire(std::size_t bytes) const;

  std::size_t capacity() const { return units_.capacity(); }
  // Bytes charged now (more than the capacity while charges grown past it or one larger than the
  // budget are held).
  std::size_t held() const;
  // The most bytes charged at once since the budget was made or the peak was last reset.
  std::size_t peak() const;
  void reset_peak() const;
  // Holders waiting for a charge.
  std::size_t waiting() const { return units_.waiting(); }

 private:
  std::optional<Charge> charge(std::optional<FairSemaphore::Permit> permit, std::size_t bytes) const;
  FairSemaphore units_;
  std::shared_ptr<Totals> totals_;
};

}  // namespace korbal
