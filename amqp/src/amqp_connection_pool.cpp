#include "amqp_connection_pool.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace korbal::common::amqp_detail {

namespace {
// How often an idle worker looks at its connection; well inside any heartbeat interval.
constexpr std::chrono::milliseconds idle_tick{1'000};

const char* const shut_down_message = "the AMQP connection pool was shut down";
}  // namespace

struct AmqpConnectionPool::Worker {
  Worker() : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~Worker() { ::close(wake_fd); }

  // Under the pool's lock. Only a worker waiting in its poll is woken: a busy one finds its inbox
  // before it waits, and each wake is a system call on both sides.
  void wake() {
    if (!waiting) return;
    waiting = false;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  const int wake_fd;
  bool waiting = false;  // under the pool's lock: the worker's thread is in (or about to be in) poll
  // Under the pool's lock: operations handed over and not yet taken up, and every operation
  // of the worker that has not ended (handed over, running or unconfirmed).
  std::deque<std::shared_ptr<AmqpJob>> inbox;
  std::size_t load = 0;
  std::uint64_t last_use = 0;
  std::atomic<bool> connected{false};  // as last seen by the worker's thread
  std::thread thread;
};

AmqpConnectionPool::AmqpConnectionPool(std::string url, std::size_t max_size, AmqpConnectionSettings settings)
    : address_(std::move(url)), max_size_(max_size), settings_(settings) {
  settings_.max_unconfirmed = std::max<std::size_t>(settings_.max_unconfirmed, 1);
}

AmqpConnectionPool::~AmqpConnectionPool() {
  std::deque<std::shared_ptr<AmqpJob>> waiting;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting.swap(queue_);
    for (auto& worker : workers_) {
      worker->load -= worker->inbox.size();
      for (auto& job : worker->inbox) waiting.push_back(std::move(job));
      worker->inbox.clear();
      worker->wake();
    }
  }
  for (auto& job : waiting) job->settle_now(fail(shut_down_message));
  // A worker with messages in flight waits for their confirms first: as long as heartbeats show
  // the broker there (or the confirm timeout, without heartbeats); a blocked connection is given
  // up at once.
  for (auto& worker : workers_) worker->thread.join();
}

std::size_t AmqpConnectionPool::connections() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

AmqpConnectionPool::Worker* AmqpConnectionPool::choose_locked() {
  // An idle worker, the most recently used first, a connected one before one whose connection
  // is gone (which opens a new connection in place of the dead one).
  Worker* idle = nullptr;
  for (auto& w : workers_) {
    if (w->load != 0) continue;
    auto rank = [](const Worker* x) { return std::pair(x->connected.load(), x->last_use); };
    if (!idle || rank(w.get()) > rank(idle)) idle = w.get();
  }
  if (idle || workers_.size() < max_size_) return idle;
  // Every connection is in use: the one with the most room.
  Worker* roomiest = nullptr;
  for (auto& w : workers_)
    if (w->load < settings_.max_unconfirmed && (!roomiest || w->load < roomiest->load)) roomiest = w.get();
  return roomiest;
}

void AmqpConnectionPool::submit(std::shared_ptr<AmqpJob> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    job->settle_now(fail(shut_down_message));
    return;
  }
  // Callers wait in arrival order: nobody passes one already waiting.
  Worker* worker = queue_.empty() ? choose_locked() : nullptr;
  if (!worker && queue_.empty() && workers_.size() < max_size_) {
    std::unique_ptr<Worker> created;
    try {
      created = std::make_unique<Worker>();
      created->thread = std::thread([this, w = created.get()] { work_loop(*w); });
    } catch (const std::system_error& e) {
      lock.unlock();
      job->settle_now(fail(std::string("could not start an AMQP connection thread: ") + e.what()));
      return;
    }
    worker = created.get();
    workers_.push_back(std::move(created));
  }
  if (!worker) {
    queue_.push_back(std::move(job));
    return;
  }
  worker->inbox.push_back(std::move(job));
  ++worker->load;
  worker->last_use = ++uses_;
  worker->wake();
}

void AmqpConnectionPool::cancel(const std::weak_ptr<AmqpJob>& weak_job) {
  auto job = weak_job.lock();
  if (!job) return;
  {
    std::lock_guard lock(mutex_);
    auto erase_from = [&job](std::deque<std::shared_ptr<AmqpJob>>& jobs) {
      auto it = std::find(jobs.begin(), jobs.end(), job);
      if (it == jobs.end()) return false;
      jobs.erase(it);
      return true;
    };
    bool removed = erase_from(queue_);
    for (auto it = workers_.begin(); !removed && it != workers_.end(); ++it)
      if (erase_from((*it)->inbox)) {
        removed = true;
        --(*it)->load;
        refill_locked(**it);
      }
    // Already taken up by its connection, or done: it ends on its own.
    if (!removed) return;
  }
  job->settle_now(fail("the AMQP operation was cancelled"));
}

void AmqpConnectionPool::refill_locked(Worker& worker) {
  bool added = false;
  while (!queue_.empty() && worker.load < settings_.max_unconfirmed) {
    worker.inbox.push_back(std::move(queue_.front()));
    queue_.pop_front();
    ++worker.load;
    added = true;
  }
  if (added) {
    worker.last_use = ++uses_;
    worker.wake();
  }
}

void AmqpConnectionPool::hand_out(Worker& worker, AmqpSession& session) {
  std::vector<Settled> settled = session.take_settled();
  worker.connected = session.connected();
  if (settled.empty()) return;
  std::vector<Settled> first;
  first.reserve(settled.size());
  for (auto& s : settled)
    if (static_cast<AmqpJob&>(*s.operation).claim()) first.push_back(std::move(s));
  {
    std::lock_guard lock(mutex_);
    worker.load -= std::min(worker.load, first.size());
    refill_locked(worker);
  }
  // The awaiting tasks resume only once the room they leave can be had again, so that a task
  // publishing one message after another keeps using one connection.
  for (auto& s : first) static_cast<AmqpJob&>(*s.operation).deliver(std::move(s.outcome));
}

void AmqpConnectionPool::work_loop(Worker& worker) {
  AmqpSession session(address_, settings_);
  // Whether the socket is to be read: at the start, and after a poll that saw it or timed out (the
  // look at an idle connection, or a confirm's deadline). A read of a socket with nothing on it
  // costs two system calls and finds nothing.
  bool look_at_socket = true;
  for (;;) {
    // What the broker sent meanwhile first: a connection that died while idle is noticed here
    // and replaced for the next operation.
    if (look_at_socket || session.holds_unread()) session.service();
    std::deque<std::shared_ptr<AmqpJob>> batch;
    std::shared_ptr<AmqpJob> opener;
    std::size_t waiting = 0;
    bool shutting_down_blocked = false;
    {
      std::lock_guard lock(mutex_);
      worker.waiting = false;
      if (worker.inbox.empty() && stopping_ && session.unconfirmed() == 0) break;
      // A blocked connection would hold the pool's end until the broker unblocks it.
      shutting_down_blocked = stopping_ && session.blocked();
      if (session.blocked() && !shutting_down_blocked) {
        // The operations wait in the inbox, still cancellable, until the broker unblocks.
      } else if (!session.connected() && !worker.inbox.empty()) {
        // The first operation opens the connection; the others stay in the inbox meanwhile,
        // where they can still be cancelled.
        opener = std::move(worker.inbox.front());
        worker.inbox.pop_front();
        waiting = worker.inbox.size();
      } else {
        batch.swap(worker.inbox);
      }
    }
    if (shutting_down_blocked) session.drop(shut_down_message);
    if (opener) {
      Result<void> connected = session.ensure_connected();
      if (connected) {
        opener->run(session, opener);
      } else {
        // A broker that cannot be reached fails, with this one attempt, the operations that
        // were waiting for it.
        session.settle(std::move(opener), std::unexpected(connected.error()));
        std::lock_guard lock(mutex_);
        for (; waiting != 0 && !worker.inbox.empty(); --waiting) {
          session.settle(std::move(worker.inbox.front()), std::unexpected(connected.error()));
          worker.inbox.pop_front();
        }
      }
    }
    for (auto& job : batch) job->run(session, job);
    batch.clear();
    if (session.holds_unread()) session.service();
    hand_out(worker, session);
    {
      std::lock_guard lock(mutex_);
      // More work that can be taken up, or the end: no wait. Confirms may have come meanwhile.
      if ((!worker.inbox.empty() && !session.blocked()) || (stopping_ && session.unconfirmed() == 0)) {
        look_at_socket = true;
        continue;
      }
      worker.waiting = true;
    }

    // Wait for the broker, a new operation or the next look at the connection.
    auto timeout = idle_tick;
    if (session.unconfirmed() != 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(session.next_deadline() -
                                                                        AmqpSession::Clock::now());
      timeout = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), idle_tick);
    }
    pollfd fds[2] = {{worker.wake_fd, POLLIN, 0}, {session.socket(), POLLIN, 0}};
    const int ready = ::poll(fds, session.connected() ? 2 : 1, static_cast<int>(timeout.count()));
    look_at_socket = ready <= 0 || fds[1].revents != 0;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      (void)!::read(worker.wake_fd, &count, sizeof count);
    }
  }
  // The session closes its connection on the way out.
}

}  // namespace korbal::common::amqp_detail
