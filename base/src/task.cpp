#include "korbal_base/task.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korbal_base/log.hpp"
#include "korbal_base/runtime.hpp"
#include "korbal_base/thrown.hpp"

namespace korbal {

using boost::system::error_code;

namespace detail {

struct TaskDone {
  explicit TaskDone(const asio::any_io_executor& executor) : signal(executor, 1) {}
  asio::experimental::concurrent_channel<void(error_code)> signal;
  std::atomic<bool> finished{false};
};

// One task of a group. Everything but `name`, `kind` and `done` is touched on `strand` alone: the
// task runs there and its cancellation is delivered there. The cancellation is held back until
// the task has started, since a coroutine cancelled before its first run fails outside any
// handler.
struct Member {
  Member(asio::strand<asio::any_io_executor> s, std::string n, TaskKind k, std::shared_ptr<TaskDone> d)
      : strand(std::move(s)), name(std::move(n)), kind(k), done(std::move(d)) {}
  asio::strand<asio::any_io_executor> strand;
  std::string name;
  TaskKind kind;
  std::shared_ptr<TaskDone> done;
  asio::cancellation_signal signal;
  bool started = false;
  bool ended = false;
  bool cancel_requested = false;

  void cancel() {
    if (ended || cancel_requested) return;
    cancel_requested = true;
    if (started) signal.emit(asio::cancellation_type::terminal);
  }
};

struct TaskGroupState {
  explicit TaskGroupState(asio::any_io_executor e) : executor(std::move(e)) {}
  asio::any_io_executor executor;
  mutable std::mutex mutex;
  std::condition_variable idle;
  std::unordered_map<const Member*, std::shared_ptr<Member>> members;
  bool cancelled = false;

  void remove(const Member* member) {
    std::lock_guard lock(mutex);
    members.erase(member);
    if (members.empty()) idle.notify_all();
  }
};

}  // namespace detail

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::target("korbal_program_indexer::runtime");
  return l;
}

void report(const detail::Member& member, const char* what) {
  logger()->error("Task {} ended by an exception: {}", member.name, what);
  if (member.kind == TaskKind::LongRunning) {
    std::fflush(stdout);
    std::fprintf(stderr, "korbal-program-indexer: task %s ended by an exception: %s\n", member.name.c_str(),
                 what);
    std::fflush(stderr);
  }
}

asio::awaitable<void> run_member(std::shared_ptr<detail::Member> member, asio::awaitable<void> task) {
  member->started = true;
  if (!member->cancel_requested) {
    try {
      co_await std::move(task);
    } catch (const std::exception& e) {
      if (member->cancel_requested && is_cancellation(e))
        logger()->debug("Task {} cancelled", member->name);
      else
        report(*member, e.what());
    } catch (...) {
      report(*member, "an exception of unknown type");
    }
  }
  member->ended = true;
}

}  // namespace

asio::awaitable<void> JoinHandle::join() {
  auto [ec] = co_await done_->signal.async_receive(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

bool JoinHandle::finished() const {
  return done_->finished.load();
}

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : state_(std::make_shared<detail::TaskGroupState>(std::move(executor))) {}

TaskGroup::~TaskGroup() = default;

JoinHandle TaskGroup::spawn(std::string name, asio::awaitable<void> task, TaskKind kind) {
  auto done = std::make_shared<detail::TaskDone>(state_->executor);
  auto member =
      std::make_shared<detail::Member>(asio::make_strand(state_->executor), std::move(name), kind, done);
  {
    std::lock_guard lock(state_->mutex);
    // Set before the member is shared: a task of a cancelled group never runs.
    member->cancel_requested = state_->cancelled;
    state_->members.emplace(member.get(), member);
  }
  auto on_end = [state = state_, member](std::exception_ptr) {
    member->done->finished = true;
    member->done->signal.try_send(error_code{});
    state->remove(member.get());
  };
  asio::co_spawn(member->strand, run_member(member, std::move(task)),
                 asio::bind_cancellation_slot(member->signal.slot(), std::move(on_end)));
  return JoinHandle(std::move(done));
}

void TaskGroup::cancel() {
  std::vector<std::shared_ptr<detail::Member>> members;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    for (const auto& [key, member] : state_->members) members.push_back(member);
  }
  for (auto& member : members) asio::dispatch(member->strand, [member] { member->cancel(); });
}

bool TaskGroup::wait_empty(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, timeout, [&] { return state_->members.empty(); });
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->members.size();
}

std::vector<std::string> TaskGroup::running() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> names;
  for (const auto& [key, member] : state_->members) names.push_back(member->name);
  return names;
}

JoinHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string name,
                 TaskKind kind) {
  return Runtime::of(executor).tasks().spawn(std::move(name), std::move(task), kind);
}

bool is_cancellation(const std::exception& e) {
  const auto* failure = dynamic_cast<const boost::system::system_error*>(&e);
  return failure != nullptr && failure->code() == asio::error::operation_aborted;
}

}  // namespace korbal
