#pragma once
// A task scope: the tasks that one component starts (the poller's fetches, the parser's blocks, a
// slot's publishing workers), owned by the component's own task. The owner spawns its children
// into the scope, and ends it through `scoped`, which waits for every child to end: cancelled
// first when the owner did not return, whether the owner ends by return, by exception or by
// cancellation. A child's exception fails the owner, never dropped: the scope is cancelled (the
// other children with it), the owner's next acquire(), wait() or the scope's end throws
// `ChildFailed`. A cancelled child is not a failure.
//
// A bounded scope runs at most `bound` children at once: the owner takes a permit before it
// spawns (and before it takes the work, where the work must wait for room), and the permit goes
// with the child, freed when the child has ended, also when it never started:
//
//   TaskScope scope(executor, "poller", fetches_in_flight);
//   co_await scoped(scope, poll(scope, ...));      // in poll: for each slot:
//     auto permit = co_await scope.acquire();      //   waits for room; throws a child's failure
//     scope.spawn(std::move(permit), name, fetch(slot));
//     ...  co_await scope.wait();                  //   the batch's children have ended
//
// Children are tasks of the runtime's group too, so a runtime shutdown cancels and waits for them
// as for every task.

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "korbal_base/fair_semaphore.hpp"
#include "korbal_base/task.hpp"

namespace korbal {

namespace asio = boost::asio;

namespace detail {
struct TaskScopeState;
}

// A child of a scope ended by an exception; what() is "<child> threw: <its text>".
class ChildFailed : public std::runtime_error {
 public:
  ChildFailed(const std::string& child, const std::string& what, std::exception_ptr cause)
      : std::runtime_error(child + " threw: " + what), cause_(std::move(cause)) {}
  // The child's own exception.
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

class TaskScope {
 public:
  static constexpr std::size_t unbounded = 0;

  // Room for one child in a bounded scope (empty in an unbounded one).
  class Permit {
   public:
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;

   private:
    friend class TaskScope;
    explicit Permit(std::optional<FairSemaphore::Permit> permit) : permit_(std::move(permit)) {}
    std::optional<FairSemaphore::Permit> permit_;
  };

  // `name` is the owner's, for the log lines; `bound` 0 means unbounded.
  TaskScope(asio::any_io_executor executor, std::string name, std::size_t bound = unbounded);
  // Cancels the children still running (an owner that did not end the scope through `scoped`).
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Waits for room (at once in an unbounded scope). Throws ChildFailed once a child has failed,
  // std::logic_error once the scope has ended; a cancellation of the owner ends the wait by
  // operation_aborted. One coroutine at a time may wait (the owner).
  asio::awaitable<Permit> acquire();
  // Starts `task` as a child, holding `permit` until it has ended. In a cancelled scope the child
  // is cancelled before it runs. Throws std::logic_error once the scope has ended.
  JoinHandle spawn(Permit permit, std::string name, asio::awaitable<void> task);
  // The same for an unbounded scope (std::logic_error in a bounded one).
  JoinHandle spawn(std::string name, asio::awaitable<void> task);

  // Waits until no child runs, then throws ChildFailed if one has failed. A cancellation of the
  // owner ends the wait by operation_aborted (the children go on; `scoped` ends them).
  asio::awaitable<void> wait();
  // Sends terminal cancellation to every child, now and later.
  void cancel();

  // Children running now (started or about to start).
  std::size_t size() const;
  bool failed() const;

 private:
  friend asio::awaitable<void> scoped(TaskScope&, asio::awaitable<void>);
  static asio::awaitable<Permit> acquire_in(std::shared_ptr<detail::TaskScopeState> state);
  std::shared_ptr<detail::TaskScopeState> state_;
};

// Runs `body`, the owner's work on `scope`, then ends the scope: it waits for every child (when
// `body` did not return or the owner was cancelled, after cancelling them), also when the owner is
// cancelled meanwhile.
// Then rethrows `body`'s exception, else the first child's failure as ChildFailed.
asio::awaitable<void> scoped(TaskScope& scope, asio::awaitable<void> body);

}  // namespace korbal
