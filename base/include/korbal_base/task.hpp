#pragma once
// Spawning long-running tasks with a join handle.

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korbal {

namespace asio = boost::asio;

// Completes once its task has ended, however it ended (returned, threw, or was cancelled).
// Dropping the handle does not stop the task.
class JoinHandle {
 public:
  asio::awaitable<void> join() {
    auto [ec] = co_await done_->async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

 private:
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  template <class Executor>
  friend JoinHandle spawn(const Executor& executor, asio::awaitable<void> task);
  explicit JoinHandle(std::shared_ptr<Signal> done) : done_(std::move(done)) {}
  std::shared_ptr<Signal> done_;
};

// Starts `task` on `executor` at once.
template <class Executor>
JoinHandle spawn(const Executor& executor, asio::awaitable<void> task) {
  auto done = std::make_shared<JoinHandle::Signal>(executor, 1);
  asio::co_spawn(executor, std::move(task),
                 [done](std::exception_ptr) { done->try_send(boost::system::error_code{}); });
  return JoinHandle(std::move(done));
}

}  // namespace korbal
