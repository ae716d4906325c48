#include "amqp_connection_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace korbal::common::amqp_detail {

namespace {
// How often an idle worker looks at its connection; well inside any heartbeat interval.
constexpr std::chrono::seconds kIdleTick{1};
}  // namespace

struct AmqpConnectionPool::Worker {
  std::condition_variable wake;
  std::shared_ptr<AmqpJob> next;       // handed over under the pool's lock
  std::atomic<bool> connected{false};  // as last seen by the worker's thread
  std::thread thread;
};

AmqpConnectionPool::AmqpConnectionPool(std::string url, std::size_t max_size, AmqpConnectionSettings settings)
    : address_(std::move(url)), max_size_(max_size), settings_(settings) {}

AmqpConnectionPool::~AmqpConnectionPool() {
  std::deque<std::shared_ptr<AmqpJob>> queued;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queued.swap(queue_);
    for (auto& worker : workers_) worker->wake.notify_one();
  }
  for (auto& job : queued) job->abort(Error("the AMQP connection pool was shut down"));
  // A worker in the middle of an operation finishes it first; every broker step has a timeout.
  for (auto& worker : workers_) worker->thread.join();
}

std::size_t AmqpConnectionPool::connections() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

AmqpConnectionPool::Worker* AmqpConnectionPool::take_idle_locked() {
  if (idle_.empty()) return nullptr;
  // The most recently used connected worker; failing that, one whose connection is gone, which
  // opens a new connection in place of the dead one.
  auto live = std::find_if(idle_.rbegin(), idle_.rend(), [](Worker* w) { return w->connected.load(); });
  auto chosen = live != idle_.rend() ? std::prev(live.base()) : std::prev(idle_.end());
  Worker* worker = *chosen;
  idle_.erase(chosen);
  return worker;
}

void AmqpConnectionPool::submit(std::shared_ptr<AmqpJob> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    job->abort(Error("the AMQP connection pool was shut down"));
    return;
  }
  if (Worker* worker = take_idle_locked()) {
    worker->next = std::move(job);
    worker->wake.notify_one();
    return;
  }
  if (workers_.size() >= max_size_) {
    queue_.push_back(std::move(job));
    return;
  }
  auto worker = std::make_unique<Worker>();
  worker->next = job;
  try {
    worker->thread = std::thread([this, w = worker.get()] { work_loop(*w); });
  } catch (const std::system_error& e) {
    lock.unlock();
    job->abort(Error(std::string("could not start an AMQP connection thread: ") + e.what()));
    return;
  }
  workers_.push_back(std::move(worker));
}

void AmqpConnectionPool::cancel(const std::weak_ptr<AmqpJob>& weak_job) {
  auto job = weak_job.lock();
  if (!job) return;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(queue_.begin(), queue_.end(), job);
    // Already running or done: it completes on its own.
    if (it == queue_.end()) return;
    queue_.erase(it);
  }
  job->abort(Error("the AMQP operation was cancelled"));
}

void AmqpConnectionPool::work_loop(Worker& worker) {
  AmqpSession session(address_, settings_);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (worker.next) {
      auto job = std::move(worker.next);
      lock.unlock();
      // A connection that died while idle is noticed here and replaced by the operation.
      session.service();
      job->run(session);
      worker.connected = session.connected();
      lock.lock();
      if (!queue_.empty()) {
        worker.next = std::move(queue_.front());
        queue_.pop_front();
      } else if (!stopping_) {
        idle_.push_back(&worker);
      }
      lock.unlock();
      // The awaiting task resumes only once this connection can be had again, so that a task
      // publishing one message after another keeps using one connection.
      job->finish();
      job.reset();
      lock.lock();
      continue;
    }
    if (stopping_) break;
    worker.wake.wait_for(lock, kIdleTick);
    if (worker.next || stopping_ || !session.connected()) continue;
    lock.unlock();
    session.service();
    worker.connected = session.connected();
    lock.lock();
  }
  lock.unlock();
  // The session closes its connection on the way out.
}

}  // namespace korbal::common::amqp_detail
