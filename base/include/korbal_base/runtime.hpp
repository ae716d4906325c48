#pragma once
// The executors of the process: the multi-threaded runtime that runs every task, and the pool
// for blocking work (SQLite, the AMQP client) whose results resume the waiting task on the
// runtime.

#include <exception>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

// Two habits keep coroutines clear of g++ 12 faults: never co_await inside a condition
// (`if (co_await f())`, `if (auto r = co_await f())`, `while`, `?:`, `&&`): bind the result to a
// local first; and build non-trivial temporaries (lambdas with owning captures, std::function)
// before the co_await expression that uses them.

namespace korbal {

namespace asio = boost::asio;

// One io_context run by a fixed set of worker threads; tasks are coroutines spawned on it.
class Runtime {
 public:
  // `threads` 0 means one worker per logical processor.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  asio::io_context::executor_type executor() { return context_.get_executor(); }

  // Stops the workers and joins them; pending tasks no longer run.
  void shutdown();

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

// The pool for blocking work, shared by the whole process (twice the logical processors).
asio::thread_pool& blocking_pool();

// Runs `work` on the blocking pool and resumes the awaiting task on its own executor with the
// result. An exception thrown by `work` is rethrown in the awaiting task.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F work) {
  using R = std::invoke_result_t<F>;
  // Kept out of the co_await expression: g++ 12 mishandles non-trivial temporaries there.
  auto call = [](F w) -> asio::awaitable<R> { co_return w(); };
  auto spawned = asio::co_spawn(blocking_pool(), call(std::move(work)), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

}  // namespace korbal
