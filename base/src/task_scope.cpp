#include "korbal_base/task_scope.hpp"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korbal_base/thrown.hpp"

namespace korbal {

using boost::system::error_code;
using Mailbox = asio::experimental::concurrent_channel<void(error_code)>;

namespace detail {

struct TaskScopeState {
  TaskScopeState(asio::any_io_executor e, std::string n, std::size_t bound)
      : executor(std::move(e)), name(std::move(n)) {
    if (bound != TaskScope::unbounded) limit.emplace(bound);
  }
  const asio::any_io_executor executor;
  const std::string name;
  std::optional<FairSemaphore> limit;

  mutable std::mutex mutex;
  // The children not ended yet; a handle is filled in once its spawn has returned.
  std::unordered_map<std::uint64_t, std::optional<JoinHandle>> children;
  std::uint64_t next_id = 0;
  bool cancelled = false;
  bool ended = false;
  std::exception_ptr failure;  // the first child's, as ChildFailed
  // Closed when the last running child ends; made by the first waiter.
  std::shared_ptr<Mailbox> idle;

  void child_ended(std::uint64_t id) {
    std::shared_ptr<Mailbox> wake;
    {
      std::lock_guard lock(mutex);
      children.erase(id);
      if (children.empty()) wake = std::move(idle);
    }
    if (wake) wake->close();
  }

  void cancel() {
    std::vector<JoinHandle> running;
    {
      std::lock_guard lock(mutex);
      cancelled = true;
      for (const auto& [id, handle] : children)
        if (handle) running.push_back(*handle);
    }
    for (const auto& handle : running) handle.cancel();
  }

  bool is_cancelled() const {
    std::lock_guard lock(mutex);
    return cancelled;
  }

  void fail(const std::string& child, const std::string& what, std::exception_ptr cause) {
    {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::make_exception_ptr(ChildFailed(child, what, std::move(cause)));
    }
    cancel();
  }

  void check_open() const {
    std::lock_guard lock(mutex);
    if (failure) std::rethrow_exception(failure);
    if (ended) throw std::logic_error("the task scope of " + name + " has ended");
  }
};

}  // namespace detail

namespace {

// One child's place among the scope's running children, given up once the child has ended (its
// handle says so), also when it never started.
struct ChildToken {
  ChildToken(std::shared_ptr<detail::TaskScopeState> s, std::uint64_t i) : state(std::move(s)), id(i) {}
  ChildToken(const ChildToken&) = delete;
  ChildToken& operator=(const ChildToken&) = delete;
  ~ChildToken() { state->child_ended(id); }
  std::shared_ptr<detail::TaskScopeState> state;
  std::uint64_t id;
};

asio::awaitable<void> run_child(std::shared_ptr<detail::TaskScopeState> scope, TaskScope::Permit,
                                std::string name, asio::awaitable<void> task) {
  std::exception_ptr thrown;
  std::string what;
  bool aborted = false;
  try {
    // A child spawned into a scope cancelled already never starts its work: it may run before
    // its own cancellation reaches it.
    if (scope->is_cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
    co_await std::move(task);
    co_return;
  } catch (const std::exception& e) {
    thrown = std::current_exception();
    what = e.what();
    aborted = is_cancellation(e);
  } catch (...) {
    thrown = std::current_exception();
    what = "an exception of unknown type";
  }
  const auto state = co_await asio::this_coro::cancellation_state;
  const bool cancelled = state.cancelled() != asio::cancellation_type::none || scope->is_cancelled();
  if (!(aborted && cancelled)) scope->fail(name, what, thrown);
  // The runtime's group logs the end as for every task.
  std::rethrow_exception(thrown);
}

// Waits until the scope has no running child. When `give_up_when_cancelled`, a cancellation of the
// waiter ends the wait by operation_aborted; otherwise it cancels the children and the wait goes on.
asio::awaitable<void> wait_idle(std::shared_ptr<detail::TaskScopeState> state, bool give_up_when_cancelled) {
  for (;;) {
    std::shared_ptr<Mailbox> idle;
    {
      std::lock_guard lock(state->mutex);
      if (state->children.empty()) break;
      if (!state->idle) state->idle = std::make_shared<Mailbox>(state->executor);
      idle = state->idle;
    }
    auto [ec] = co_await idle->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::experimental::error::channel_closed) continue;
    if (give_up_when_cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    state->cancel();
  }
}

asio::awaitable<void> wait_and_check(std::shared_ptr<detail::TaskScopeState> state) {
  co_await wait_idle(state, true);
  state->check_open();
}

}  // namespace

TaskScope::TaskScope(asio::any_io_executor executor, std::string name, std::size_t bound)
    : state_(std::make_shared<detail::TaskScopeState>(std::move(executor), std::move(name), bound)) {}

TaskScope::~TaskScope() {
  if (size() > 0) state_->cancel();
}

asio::awaitable<TaskScope::Permit> TaskScope::acquire() {
  return acquire_in(state_);
}

asio::awaitable<TaskScope::Permit> TaskScope::acquire_in(std::shared_ptr<detail::TaskScopeState> state) {
  state->check_open();
  if (!state->limit) co_return Permit(std::nullopt);
  auto permit = co_await state->limit->acquire();
  if (!permit) throw boost::system::system_error(asio::error::operation_aborted);
  // A failure while waiting: the permit goes back with `permit`.
  state->check_open();
  co_return Permit(std::move(permit));
}

JoinHandle TaskScope::spawn(Permit permit, std::string name, asio::awaitable<void> task) {
  detail::TaskScopeState& state = *state_;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state.mutex);
    if (state.ended) throw std::logic_error("the task scope of " + state.name + " has ended");
    id = state.next_id++;
    state.children.emplace(id, std::nullopt);
  }
  auto child = run_child(state_, std::move(permit), name, std::move(task));
  JoinHandle handle = korbal::spawn(state.executor, std::move(child), std::move(name));
  detail::hold_until_end(handle, std::make_shared<ChildToken>(state_, id));
  bool cancel_now = false;
  {
    std::lock_guard lock(state.mutex);
    if (auto it = state.children.find(id); it != state.children.end()) it->second = handle;
    cancel_now = state.cancelled;
  }
  if (cancel_now) handle.cancel();
  return handle;
}

JoinHandle TaskScope::spawn(std::string name, asio::awaitable<void> task) {
  if (state_->limit) throw std::logic_error("a bounded task scope spawns with a permit");
  return spawn(Permit(std::nullopt), std::move(name), std::move(task));
}

asio::awaitable<void> TaskScope::wait() {
  return wait_and_check(state_);
}

void TaskScope::cancel() {
  state_->cancel();
}

std::size_t TaskScope::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->children.size();
}

bool TaskScope::failed() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure != nullptr;
}

asio::awaitable<void> scoped(TaskScope& scope, asio::awaitable<void> body) {
  const std::shared_ptr<detail::TaskScopeState> state = scope.state_;
  std::exception_ptr failure;
  bool body_cancelled = false;
  try {
    co_await std::move(body);
  } catch (const std::exception& e) {
    failure = std::current_exception();
    body_cancelled = is_cancellation(e);
  } catch (...) {
    failure = std::current_exception();
  }
  // A body that returned although its owner was cancelled (it took the cancellation as a value)
  // leaves children that must not outlive the owner either.
  const auto owner = co_await asio::this_coro::cancellation_state;
  if (failure || owner.cancelled() != asio::cancellation_type::none) state->cancel();
  // The children are waited for also when the owner is cancelled already or meanwhile.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await wait_idle(state, false);
  co_await asio::this_coro::throw_if_cancelled(throwing);
  std::exception_ptr child_failure;
  {
    std::lock_guard lock(state->mutex);
    state->ended = true;
    child_failure = state->failure;
  }
  // A failed child is reported rather than the owner's cancellation.
  if (failure && !(body_cancelled && child_failure)) std::rethrow_exception(failure);
  if (child_failure) std::rethrow_exception(child_failure);
}

}  // namespace korbal
