#include "korbal_base/task.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korbal_base/log.hpp"
#include "korbal_base/pending_cancellation.hpp"
#include "korbal_base/runtime.hpp"
#include "korbal_base/thrown.hpp"

namespace korbal {

using boost::system::error_code;
using Mailbox = asio::experimental::concurrent_channel<void(error_code)>;

namespace detail {

struct Member;

// The end of one task, shared by its handles. Nothing is ever sent on `ended`: it is closed when
// the task ends, which completes every receive waiting on it and every later one, so any number
// of joiners wake. `end` is written once, before `finished` is set.
struct TaskDone {
  explicit TaskDone(const asio::any_io_executor& executor) : ended(executor) {}
  Mailbox ended;
  std::atomic<bool> finished{false};
  TaskEnd end;
  std::mutex mutex;
  // Waiters of join_first, each told once by a message.
  std::vector<std::shared_ptr<Mailbox>> watchers;
  std::vector<std::shared_ptr<void>> held;
  std::weak_ptr<Member> member;

  void finish(TaskEnd how) {
    std::vector<std::shared_ptr<Mailbox>> told;
    std::vector<std::shared_ptr<void>> dropped;
    {
      std::lock_guard lock(mutex);
      end = std::move(how);
      finished.store(true, std::memory_order_release);
      told.swap(watchers);
      dropped.swap(held);
    }
    ended.close();
    for (auto& watcher : told) watcher->try_send(error_code{});
  }
};

// One task of a group. Everything but `name`, `kind` and `done` is touched on `strand` alone: the
// task runs there and its cancellation is delivered there, held as a pending cancellation until
// the task has started. A task is cancelled once: later requests change nothing.
struct Member {
  Member(asio::strand<asio::any_io_executor> s, std::string n, TaskKind k, std::shared_ptr<TaskDone> d)
      : strand(std::move(s)), name(std::move(n)), kind(k), done(std::move(d)) {}
  asio::strand<asio::any_io_executor> strand;
  std::string name;
  TaskKind kind;
  std::shared_ptr<TaskDone> done;
  PendingCancellation cancellation;
  TaskEnd end{TaskEnd::How::Cancelled, nullptr, {}};

  void cancel() {
    if (!cancellation.requested()) cancellation.cancel(asio::cancellation_type::terminal);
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

void hold_until_end(const JoinHandle& task, std::shared_ptr<void> kept) {
  {
    std::lock_guard lock(task.done_->mutex);
    if (!task.done_->finished.load(std::memory_order_relaxed)) {
      task.done_->held.push_back(std::move(kept));
      return;
    }
  }
  kept.reset();
}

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
  if (member->cancellation.start() == asio::cancellation_type::none) {
    try {
      co_await std::move(task);
      member->end = TaskEnd{TaskEnd::How::Returned, nullptr, {}};
    } catch (const std::exception& e) {
      if (member->cancellation.requested() && is_cancellation(e)) {
        logger()->debug("Task {} cancelled", member->name);
      } else {
        member->end = TaskEnd{TaskEnd::How::Threw, std::current_exception(), e.what()};
        report(*member, e.what());
      }
    } catch (...) {
      member->end = TaskEnd{TaskEnd::How::Threw, std::current_exception(), "an exception of unknown type"};
      report(*member, "an exception of unknown type");
    }
  }
  member->cancellation.finish();
}

asio::awaitable<TaskEnd> join_done(std::shared_ptr<detail::TaskDone> done) {
  // The waits below are not given up when the joiner is cancelled.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!done->finished.load(std::memory_order_acquire)) {
    // Completes when the task ends (the mailbox is closed) or when the joiner is cancelled.
    auto [ec] = co_await done->ended.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return done->end;
}

// Takes a join_first waiter off the tasks it watches, however the wait ends.
struct Watching {
  std::vector<std::shared_ptr<detail::TaskDone>> dones;
  std::shared_ptr<Mailbox> mailbox;
  ~Watching() {
    for (auto& done : dones) {
      std::lock_guard lock(done->mutex);
      std::erase(done->watchers, mailbox);
    }
  }
};

}  // namespace

std::string TaskEnd::describe() const {
  switch (how) {
    case How::Returned:
      return "it returned";
    case How::Cancelled:
      return "it was cancelled";
    case How::Threw:
      break;
  }
  return "it threw: " + what;
}

asio::awaitable<TaskEnd> JoinHandle::join() const {
  return join_done(done_);
}

bool JoinHandle::finished() const {
  return done_->finished.load(std::memory_order_acquire);
}

TaskEnd JoinHandle::end() const {
  std::lock_guard lock(done_->mutex);
  return done_->end;
}

void JoinHandle::cancel() const {
  auto member = done_->member.lock();
  if (member) asio::dispatch(member->strand, [member] { member->cancel(); });
}

asio::awaitable<std::size_t> join_first(std::span<const JoinHandle> tasks) {
  const auto executor = co_await asio::this_coro::executor;
  Watching watching{{}, std::make_shared<Mailbox>(executor, tasks.size())};
  for (;;) {
    for (std::size_t i = 0; i < tasks.size(); ++i)
      if (tasks[i].finished()) co_return i;
    if (watching.dones.empty()) {
      for (const auto& task : tasks) {
        std::lock_guard lock(task.done_->mutex);
        task.done_->watchers.push_back(watching.mailbox);
        watching.dones.push_back(task.done_);
      }
      continue;  // one may have ended before it was watched
    }
    auto [ec] = co_await watching.mailbox->async_receive(asio::as_tuple(asio::use_awaitable));
    // A cancelled receive ends with the channel's own code; the waiter sees the usual one.
    if (ec) throw boost::system::system_error(asio::error::operation_aborted);
  }
}

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : state_(std::make_shared<detail::TaskGroupState>(std::move(executor))) {}

TaskGroup::~TaskGroup() = default;

JoinHandle TaskGroup::spawn(std::string name, asio::awaitable<void> task, TaskKind kind) {
  auto done = std::make_shared<detail::TaskDone>(state_->executor);
  auto member =
      std::make_shared<detail::Member>(asio::make_strand(state_->executor), std::move(name), kind, done);
  done->member = member;
  {
    std::lock_guard lock(state_->mutex);
    // Set before the member is shared: a task of a cancelled group never runs.
    if (state_->cancelled) member->cancellation.cancel();
    state_->members.emplace(member.get(), member);
  }
  auto on_end = [state = state_, member](std::exception_ptr) {
    member->done->finish(std::move(member->end));
    state->remove(member.get());
  };
  asio::co_spawn(member->strand, run_member(member, std::move(task)),
                 asio::bind_cancellation_slot(member->cancellation.slot(), std::move(on_end)));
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

bool is_cancellation(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return is_cancellation(e);
  } catch (...) {
  }
  return false;
}

std::string thrown_text(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "an exception of unknown type";
}

}  // namespace korbal
