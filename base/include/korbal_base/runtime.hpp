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
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

// A g++ 12 fault to keep clear of (seen under AddressSanitizer with g++ 12.2): in a coroutine, a
// full expression that holds a co_await destroys some of the temporaries built in it twice:
//  - an aggregate (a struct without constructors, braced) or a lambda's closure, when it owns
//    something with a destructor (a string, a shared handle, a by-copy capture of such a value),
//    wherever it is built in that expression: an argument of the awaited call or of another one,
//    and a braced aggregate around the co_await (`Record r{co_await f(), name};`, `co_return
//    Record{co_await f(), name};`);
//  - the result of `?:` when it is of a class type and one branch holds the co_await.
// Build such a value in a statement of its own and await in the next: `auto op = f(Record{...});`
// then `co_await std::move(op);`. Not affected: temporaries of classes with constructors
// (std::string, fmt::format's result, shared_ptr, optional, expected, awaitables), closures that
// capture nothing or only by reference, trivially destructible aggregates, and co_await inside
// conditions, `&&` and `||`.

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

// The data-parallel pool: oneTBB's work-stealing threads in an arena of the runtime's own, entered
// from a few threads of its own so that no runtime worker waits for a parallel algorithm.
class ComputePool {
 public:
  using Job = std::move_only_function<void()>;
  explicit ComputePool(unsigned threads);
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  // The threads that enter the arena.
  asio::thread_pool::executor_type entry() { return entry_.get_executor(); }
  // Runs `work` inside the arena on the calling thread, which takes part in it.
  template <class F>
  std::invoke_result_t<F&> execute(F& work) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      enter([&] { work(); });
    } else {
      std::optional<R> result;
      enter([&] { result.emplace(work()); });
      return std::move(*result);
    }
  }
  // Runs `job` on an entry thread, in the arena, with nobody waiting for it.
  void submit(Job job);
  // Waits until every submitted job and every work in the arena has ended.
  void wait();

  // The worker threads oneTBB has for an arena of the process: one fewer than its concurrency.
  // An arena that asks for more is refused the rest, and oneTBB prints a warning saying so.
  static unsigned workers();

 private:
  void enter(const std::function<void()>& work);
  struct State;
  std::unique_ptr<State> state_;
  asio::thread_pool entry_;
};

namespace detail {

template <class R, class F>
asio::awaitable<R> call_work(F work) {
  co_return work();
}

// Starts `work` as a coroutine on `executor`; awaiting the result resumes the awaiting task on its
// own executor. Work once handed over runs to its end: the awaiting task's cancellation is not
// passed on (a spawned coroutine cancelled before its first run would fail outside any handler),
// and the task sees it at its next wait. A plain function, so that no closure or temporary lives
// in a coroutine frame.
template <class Executor, class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_work(const Executor& executor, F work) {
  using R = std::invoke_result_t<F&>;
  return asio::co_spawn(executor, call_work<R, F>(std::move(work)),
                        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// `work` run inside the compute pool's arena.
template <class F>
struct InArena {
  ComputePool* pool;
  F work;
  std::invoke_result_t<F&> operator()() { return pool->execute(work); }
};

}  // namespace detail

// Runs `work` on the blocking pool of the awaiting task's runtime and resumes the task on its
// own executor with the result. An exception thrown by `work` is rethrown in the awaiting task.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
  const auto executor = co_await asio::this_coro::executor;
  auto spawned = detail::spawn_work(Runtime::of(executor).blocking_pool().get_executor(), std::move(work));
  co_return co_await std::move(spawned);
}

// Runs `work` on the compute pool of the awaiting task's runtime, where oneTBB's parallel
// algorithms spread it over the pool without blocking a runtime worker; resumes the task on its
// own executor with the result or the exception.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_compute(F work) {
  const auto executor = co_await asio::this_coro::executor;
  ComputePool& pool = Runtime::of(executor).compute_pool();
  auto spawned = detail::spawn_work(pool.entry(), detail::InArena<F>{&pool, std::move(work)});
  co_return co_await std::move(spawned);
}

}  // namespace korbal
