#include "korbal_base/runtime.hpp"

#include <algorithm>
#include <stdexcept>

#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "korbal_base/log.hpp"
#include "korbal_base/task.hpp"

namespace korbal {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::target("korbal_program_indexer::runtime");
  return l;
}

unsigned logical_processors() {
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// Ties an io_context to the runtime that owns it, so that work started from a task finds the
// pools of its own runtime.
struct Runtime::Registration : asio::execution_context::service {
  static asio::execution_context::id id;
  explicit Registration(asio::execution_context& context) : service(context) {}
  void shutdown() override {}
  Runtime* runtime = nullptr;
};

asio::execution_context::id Runtime::Registration::id;

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : context_(std::make_unique<asio::io_context>()) {
  if (threads == 0) threads = logical_processors();
  if (blocking_threads == 0) blocking_threads = 2 * logical_processors();
  asio::use_service<Registration>(static_cast<asio::execution_context&>(*context_)).runtime = this;
  blocking_ = std::make_unique<asio::thread_pool>(blocking_threads);
  compute_ = std::make_unique<ComputePool>(logical_processors());
  tasks_ = std::make_unique<TaskGroup>(context_->get_executor());
  work_.emplace(asio::make_work_guard(*context_));
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { run_worker(); });
}

Runtime::~Runtime() {
  shutdown();
  // A task that did not end within the grace period may still be woken by a thread of a client
  // library; its context is left in place rather than freed under it.
  if (tasks_->size() > 0) {
    (void)context_.release();
    (void)tasks_.release();
  }
}

void Runtime::run_worker() {
  for (;;) {
    try {
      context_->run();
      return;
    } catch (const std::exception& e) {
      logger()->error("A handler on the runtime threw: {}", e.what());
    } catch (...) {
      logger()->error("A handler on the runtime threw an unknown exception");
    }
  }
}

void Runtime::shutdown(std::chrono::milliseconds grace) {
  if (shut_down_) return;
  shut_down_ = true;
  tasks_->cancel();
  const bool on_worker = context_->get_executor().running_in_this_thread();
  if (!on_worker && !tasks_->wait_empty(grace)) {
    std::string names;
    for (const auto& name : tasks_->running()) names += (names.empty() ? "" : ", ") + name;
    logger()->warn("Runtime shut down with {} tasks still running after {} ms: {}", tasks_->size(),
                   grace.count(), names);
  }
  work_.reset();
  context_->stop();
  for (auto& worker : workers_) {
    if (worker.get_id() == std::this_thread::get_id())
      worker.detach();
    else
      worker.join();
  }
  workers_.clear();
  compute_->wait();
  blocking_->join();
}

Runtime& Runtime::of(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<Registration>(context)) throw std::logic_error("the executor belongs to no runtime");
  return *asio::use_service<Registration>(context).runtime;
}

namespace {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot see how oneTBB passes work between its threads (libtbb is not
// instrumented), so every hand-off would be reported. In that build the arena has one thread,
// entered from one thread: the work still runs off the runtime and TSan sees every order.
constexpr unsigned arena_threads(unsigned) {
  return 1;
}
constexpr std::size_t entry_threads = 1;
#else
// The arena's slots: the workers oneTBB has, and the entering thread's slot.
unsigned arena_threads(unsigned threads) {
  return std::min(threads, ComputePool::workers() + 1);
}
// Two entry threads: one parse at a time is the common case, a second keeps a release or a
// short job from waiting behind it.
constexpr std::size_t entry_threads = 2;
#endif

}  // namespace

struct ComputePool::State {
  explicit State(unsigned threads) : arena(static_cast<int>(arena_threads(threads)), 1) {}
  tbb::task_arena arena;
};

unsigned ComputePool::workers() {
  const int concurrency = tbb::info::default_concurrency();
  return concurrency > 1 ? static_cast<unsigned>(concurrency - 1) : 1u;
}

ComputePool::ComputePool(unsigned threads)
    : state_(std::make_unique<State>(threads)), entry_(entry_threads) {}

ComputePool::~ComputePool() {
  wait();
}

void ComputePool::enter(const std::function<void()>& work) {
  state_->arena.execute(work);
}

void ComputePool::submit(Job job) {
  auto shared = std::make_shared<Job>(std::move(job));
  asio::post(entry_, [this, shared] {
    try {
      enter([&] { (*shared)(); });
    } catch (const std::exception& e) {
      logger()->error("A compute job threw: {}", e.what());
    } catch (...) {
      logger()->error("A compute job threw an exception of unknown type");
    }
  });
}

void ComputePool::wait() {
  entry_.join();
}

}  // namespace korbal
