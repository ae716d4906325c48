#pragma once
// The executors of the process, owned by one `Runtime`: the multi-threaded I/O runtime that runs
// every task, the pool for blocking work (SQLite), the compute pool for data-parallel work
// (oneTBB), and the task group that every detached or long-running task joins. Work handed to
// the blocking or compute pool resumes the awaiting task on its own executor.
//
// Shutting a runtime down cancels its tasks, waits for them for a while, then stops and joins
// every thread it owns; a runtime can therefore be built and destroyed in every test.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

// Two habits keep coroutines clear of g++ 12 faults: never co_await inside a condition
// (`if (co_await f())`, `if (auto r = co_await f())`, `while`, `?:`, `&&`): bind the result to a
// local first; and build non-trivial temporaries (lambdas with owning captures, std::function)
// before the co_await expression that uses them.

namespace korbal {

namespace asio = boost::asio;

class TaskGroup;
class ComputePool;

class Runtime {
 public:
  static constexpr std::chrono::milliseconds default_grace{10000};

  // `threads` 0 means one worker per logical processor; `blocking_threads` 0 means twice that.
  explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 0);
  // Shuts down first when that has not happened yet.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return *context_; }
  asio::io_context::executor_type executor() { return context_->get_executor(); }
  asio::thread_pool& blocking_pool() { return *blocking_; }
  ComputePool& compute_pool() { return *compute_; }
  TaskGroup& tasks() { return *tasks_; }

  // Cancels every task of the group and waits up to `grace` for them to end, then stops the
  // workers and joins them and the pools. Call it from outside the runtime's threads (from a
  // worker it does not wait for the tasks). Later calls do nothing.
  void shutdown(std::chrono::milliseconds grace = default_grace);

  // The runtime that `executor` (or the strand it wraps) belongs to. Throws std::logic_error
  // for an executor of no runtime.
  static Runtime& of(const asio::any_io_executor& executor);

 private:
  struct Registration;
  void run_worker();

  std::unique_ptr<asio::io_context> context_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::unique_ptr<ComputePool> compute_;
  std::unique_ptr<TaskGroup> tasks_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  bool shut_down_ = false;
};

// The data-parallel pool (oneTBB's work-stealing threads in an arena of the runtime's own).
class ComputePool {
 public:
  using Job = std::move_only_function<void()>;
  explicit ComputePool(unsigned threads);
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  // Runs `job` on one of the pool's threads; inside it, oneTBB's parallel algorithms use the pool.
  void submit(Job job);
  // Waits until every submitted job has ended.
  void wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

namespace detail {

// A result carried across threads: a value, nothing for void, and room for "not yet".
template <class R>
using Carried = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;

template <class R, class F>
Carried<R> call_carried(F& work) {
  if constexpr (std::is_void_v<R>) {
    work();
    return {};
  } else {
    return Carried<R>(work());
  }
}

template <class R>
R unwrap_carried(Carried<R>&& carried) {
  if constexpr (!std::is_void_v<R>) return std::move(*carried);
}

// Runs `work` through `submit` (a callable taking a move-only job) and completes `handler` on
// its own executor with the exception or the result.
template <class R, class F, class Submit>
struct SubmitWork {
  F work;
  Submit submit;

  template <class Handler>
  void operator()(Handler handler) {
    auto executor =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    submit([work = std::move(work), handler = std::move(handler), executor]() mutable {
      std::exception_ptr error;
      Carried<R> result{};
      try {
        result = call_carried<R>(work);
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(executor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
        std::move(handler)(error, std::move(result));
      });
    });
  }
};

template <class F, class Submit>
asio::awaitable<std::invoke_result_t<F>> await_submitted(F work, Submit submit) {
  using R = std::invoke_result_t<F>;
  // Built outside the co_await expression: g++ 12 mishandles non-trivial temporaries there.
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Carried<R>)>(
      SubmitWork<R, F, Submit>{std::move(work), std::move(submit)}, asio::use_awaitable);
  Carried<R> carried = co_await std::move(op);
  co_return unwrap_carried<R>(std::move(carried));
}

}  // namespace detail

// Runs `work` on the blocking pool of the awaiting task's runtime and resumes the task on its
// own executor with the result. An exception thrown by `work` is rethrown in the awaiting task.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F work) {
  asio::thread_pool& pool = Runtime::of(co_await asio::this_coro::executor).blocking_pool();
  auto submit = [&pool](auto job) { asio::post(pool, std::move(job)); };
  co_return co_await detail::await_submitted(std::move(work), submit);
}

// Runs `work` on the compute pool of the awaiting task's runtime, where oneTBB's parallel
// algorithms spread it over the pool without blocking a runtime worker; resumes the task on its
// own executor with the result or the exception.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_compute(F work) {
  ComputePool& pool = Runtime::of(co_await asio::this_coro::executor).compute_pool();
  auto submit = [&pool](auto job) { pool.submit(std::move(job)); };
  co_return co_await detail::await_submitted(std::move(work), submit);
}

}  // namespace korbal
