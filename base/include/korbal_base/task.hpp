#pragma once
// Tasks of the runtime: every detached or long-running coroutine joins the runtime's task group,
// so that shutting the runtime down can cancel it and wait for it, and so that no exception that
// ends a task goes unseen.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace korbal {

namespace asio = boost::asio;

namespace detail {
struct TaskGroupState;
struct TaskDone;
}  // namespace detail

// Completes once its task has ended, however it ended (returned, threw, or was cancelled).
// Dropping the handle does not stop the task.
class JoinHandle {
 public:
  asio::awaitable<void> join();
  // Whether the task has ended.
  bool finished() const;

 private:
  friend class TaskGroup;
  explicit JoinHandle(std::shared_ptr<detail::TaskDone> done) : done_(std::move(done)) {}
  std::shared_ptr<detail::TaskDone> done_;
};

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
