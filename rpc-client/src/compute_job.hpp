#pragma once
// CPU work of a call (reading a block reply) run on the compute threads (oneTBB's workers, the
// threads of the runtime's compute pool), so that the runtime's I/O threads only move bytes.
//
// `run_compute` holds one of the pool's two entry threads for the whole of its work: only two
// reads could run at once, queued with the parser's work. Enqueued into the pool's own arena, a
// burst of reads took the workers that the parse's parallel loops wait for, and the pipeline ran
// at a fraction of its rate. The reads therefore have an arena of their own, at the same priority, over
// the same workers: oneTBB shares the workers between the two arenas by their demand, and neither
// runs the other's tasks. The awaiting task resumes on its own executor with the result, or with
// the exception the work threw. As with `run_compute`, work once handed over runs to its end; the
// task sees a cancellation at its next wait.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <tbb/task_arena.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korbal_base/runtime.hpp"

namespace korbal_rpc_client::detail {

namespace asio = boost::asio;

// One handed-over work and the handler that waits for it.
template <class F, class Handler, class Executor>
struct ComputeJob {
  using Result = std::invoke_result_t<F&>;

  std::optional<F> work;
  Handler handler;
  Executor executor;  // the awaiting task's, kept busy until the handler has run

  // Runs the work, frees what it held, then hands the outcome to the awaiting task's executor.
  void run() noexcept {
    std::exception_ptr failure;
    std::optional<Result> result;
    try {
      result.emplace((*work)());
    } catch (...) {
      failure = std::current_exception();
    }
    work.reset();
    auto ex = std::move(executor);
    asio::post(ex, [h = std::move(handler), failure, r = std::move(result)]() mutable {
      std::move(h)(failure, std::move(r));
    });
  }
};

// The arena of the reads: every worker oneTBB has, and no slot for an entering thread (work is only
// enqueued into it).
inline tbb::task_arena& read_arena() {
  static tbb::task_arena arena(static_cast<int>(korbal::ComputePool::workers()), 0,
                               tbb::task_arena::priority::normal);
  return arena;
}

struct InitiateComputeJob {
  korbal::ComputePool* pool;

  template <class Handler, class F>
  void operator()(Handler handler, F work) const {
    auto executor =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    using Job = ComputeJob<F, Handler, decltype(executor)>;
    auto job = std::make_shared<Job>(Job{std::move(work), std::move(handler), std::move(executor)});
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot see oneTBB's hand-offs between its threads: a thread of the pool's
    // entry runs it, as the pool itself does in that build.
    pool->submit([job] { job->run(); });
#else
    // oneTBB keeps an enqueued function as const: the job is reached through a pointer.
    (void)pool;
    read_arena().enqueue([job] { job->run(); });
#endif
  }
};

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_compute_job(F work) {
  using Result = std::invoke_result_t<F&>;
  const auto executor = co_await asio::this_coro::executor;
  korbal::ComputePool& pool = korbal::Runtime::of(executor).compute_pool();
  auto op =
      asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Result>)>(
          InitiateComputeJob{&pool}, asio::use_awaitable, std::move(work));
  std::optional<Result> result = co_await std::move(op);
  co_return std::move(*result);
}

}  // namespace korbal_rpc_client::detail
