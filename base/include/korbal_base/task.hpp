#pragma once
// Tasks of the runtime: every detached or long-running coroutine joins the runtime's task group,
// so that shutting the runtime down can cancel it and wait for it, and so that no exception that
// ends a task goes unseen. Tasks that belong to a component go into that component's task scope
// (task_scope.hpp), which spawns them here.

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace korbal {

namespace asio = boost::asio;

class JoinHandle;

namespace detail {
struct TaskGroupState;
struct TaskDone;
// Keeps `held` until the task has ended (and its handles say so), then drops it.
void hold_until_end(const JoinHandle& task, std::shared_ptr<void> held);
}  // namespace detail

// How a task ended.
struct TaskEnd {
  enum class How { Returned, Threw, Cancelled };
  How how = How::Returned;
  // The exception that ended it (Threw only), and its text.
  std::exception_ptr exception;
  std::string what;

  // "it returned", "it was cancelled", "it threw: <text>".
  std::string describe() const;
};

// The end of one task. Dropping the handle does not stop the task; copies share it.
class JoinHandle {
 public:
  // Completes once the task has ended, however it ended, with how it ended; any number of
  // joiners may wait. A cancellation of the joiner while it waits does not end the wait early:
  // the joiner sees its cancellation at its next wait, after the task's end. (A coroutine that is
  // cancelled already when it comes to `co_await join()` is refused at that co_await, as it is at
  // every other; task_scope.hpp's ending of a scope waits for its children even then.)
  asio::awaitable<TaskEnd> join() const;
  // Whether the task has ended; how, once it has.
  bool finished() const;
  TaskEnd end() const;
  // Sends terminal cancellation to the task (held back until it has started); does not wait.
  void cancel() const;

 private:
  friend class TaskGroup;
  friend asio::awaitable<std::size_t> join_first(std::span<const JoinHandle>);
  friend void detail::hold_until_end(const JoinHandle&, std::shared_ptr<void>);
  explicit JoinHandle(std::shared_ptr<detail::TaskDone> done) : done_(std::move(done)) {}
  std::shared_ptr<detail::TaskDone> done_;
};

// Waits until the first of `tasks` has ended (at once when one has) and gives its index. Not to
// be called with no task. A cancellation of the waiter ends the wait by operation_aborted.
asio::awaitable<std::size_t> join_first(std::span<const JoinHandle> tasks);

enum class TaskKind {
  // Ends by itself (a fetch, a publishing job): an exception that ends it is logged at ERROR.
  Detached,
  // Runs for the life of the service (the poller, the parser, the refresh): an exception that
  // ends it is logged at ERROR and its report also goes to standard error.
  LongRunning,
};

class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor executor);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` at once on a strand of the group's executor. `name` says what runs, for the
  // log line of an exception. After cancel() a new task is cancelled before it runs.
  JoinHandle spawn(std::string name, asio::awaitable<void> task, TaskKind kind = TaskKind::Detached);

  // Sends terminal cancellation to every task of the group, now and later.
  void cancel();
  // Blocks until the group has no task or `timeout` has passed; true when it is empty. Not to be
  // called from a thread of the group's executor.
  bool wait_empty(std::chrono::milliseconds timeout);
  std::size_t size() const;
  // The names of the tasks still running.
  std::vector<std::string> running() const;

 private:
  std::shared_ptr<detail::TaskGroupState> state_;
};

// Starts `task` in the task group of the runtime that `executor` belongs to.
JoinHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string name = "task",
                 TaskKind kind = TaskKind::Detached);

}  // namespace korbal
