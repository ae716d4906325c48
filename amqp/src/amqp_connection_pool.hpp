#pragma once
// The broker connections of one AmqpConnection and its copies: at most `max_size`, each owned by
// a thread of its own. A connection takes many publishes at once, up to `max_unconfirmed`
// waiting for their confirms on its one confirm channel. An operation goes to an idle connection
// (nothing in flight; a connected one first), else to a new connection while the pool has fewer
// than `max_size`, else to the connection with the fewest in flight, and waits in arrival order
// when every connection is full. A connection that died is opened anew by its next operation.
// A connection whose publishers the broker has blocked takes up nothing new until it is unblocked.
// Idle connections read heartbeats and broker closes meanwhile. Building the pool starts no
// thread and contacts nobody.
//
// A finished operation completes on the executor of its awaiting task, with outstanding work
// tracked. An operation whose task is cancelled before its connection took it up leaves the
// queue; the pool's destructor fails every such operation, lets the running ones end and joins
// its threads.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "amqp_session.hpp"
#include "korbal_base/error.hpp"

namespace korbal::common::amqp_detail {

namespace asio = boost::asio;

// One operation: started on a connection's thread, settled there or by the pool.
class AmqpJob : public Operation {
 public:
  // Does the work, or starts it: the session settles a publish when its confirm arrives.
  virtual void run(AmqpSession& session, std::shared_ptr<AmqpJob> self) = 0;
  // Whether this is the first claim on the job's outcome; only the first may deliver it.
  bool claim() { return !claimed_.exchange(true); }
  // Hands the outcome to the awaiting task.
  virtual void deliver(Result<Delivery> outcome) = 0;
  // Claims and delivers; a job is settled once.
  void settle_now(Result<Delivery> outcome) {
    if (claim()) deliver(std::move(outcome));
  }

 private:
  std::atomic<bool> claimed_{false};
};

template <class Work, class Handler>
class AmqpJobOf final : public AmqpJob {
 public:
  AmqpJobOf(Work work, Handler handler)
      : work_(std::move(work)),
        handler_(std::move(handler)),
        executor_(asio::prefer(asio::get_associated_executor(handler_),
                               asio::execution::outstanding_work.tracked)) {}

  void run(AmqpSession& session, std::shared_ptr<AmqpJob> self) override {
    std::shared_ptr<AmqpJob> kept = self;
    try {
      work_(session, std::move(self));
    } catch (const std::exception& e) {
      std::string text = std::string("the AMQP operation threw: ") + e.what();
      session.drop(text);
      session.settle(std::move(kept), fail(std::move(text)));
    }
  }

  void deliver(Result<Delivery> outcome) override {
    asio::post(executor_, [handler = std::move(handler_), outcome = std::move(outcome)]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(outcome));
    });
  }

 private:
  Work work_;
  Handler handler_;
  asio::any_io_executor executor_;
};

class AmqpConnectionPool : public std::enable_shared_from_this<AmqpConnectionPool> {
 public:
  AmqpConnectionPool(std::string url, std::size_t max_size, AmqpConnectionSettings settings);
  ~AmqpConnectionPool();
  AmqpConnectionPool(const AmqpConnectionPool&) = delete;
  AmqpConnectionPool& operator=(const AmqpConnectionPool&) = delete;

  // Runs `work` (void(AmqpSession&, std::shared_ptr<AmqpJob>), which settles the job or hands
  // it to the session) on a pooled connection's thread; the awaiting task resumes on its own
  // executor. The pool must outlive the co_await of the returned awaitable's start, not its end.
  template <class Work>
  asio::awaitable<Result<Delivery>> run(Work work) {
    // Holds no reference to the pool: an operation waiting in the queue must not keep the pool
    // alive, or the pool could never end while anything waits.
    auto initiate = [self = this](auto handler, Work work) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto job = std::make_shared<AmqpJobOf<Work, decltype(handler)>>(std::move(work), std::move(handler));
      if (slot.is_connected())
        slot.assign([weak_pool = self->weak_from_this(),
                     weak_job = std::weak_ptr<AmqpJob>(job)](asio::cancellation_type) {
          if (auto pool = weak_pool.lock()) pool->cancel(weak_job);
        });
      self->submit(std::move(job));
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Delivery>)>(
        std::move(initiate), asio::use_awaitable, std::move(work));
  }

  std::size_t connections() const;

 private:
  struct Worker;
  void submit(std::shared_ptr<AmqpJob> job);
  void cancel(const std::weak_ptr<AmqpJob>& job);
  Worker* choose_locked();
  void refill_locked(Worker& worker);
  void work_loop(Worker& worker);
  // Hands out what the session settled, once the worker's room is counted again.
  void hand_out(Worker& worker, AmqpSession& session);

  BrokerAddress address_;
  std::size_t max_size_;
  AmqpConnectionSettings settings_;

  mutable std::mutex mutex_;
  // Operations waiting for room on any connection. Not the fair semaphore: what waits is an
  // operation handed to a connection's own thread, not a coroutine, and room is per connection
  // (its unconfirmed publishes), so the queue is drained into the connection that frees room.
  std::deque<std::shared_ptr<AmqpJob>> queue_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::uint64_t uses_ = 0;  // counts hand-outs, to find the most recently used idle connection
  bool stopping_ = false;
};

}  // namespace korbal::common::amqp_detail
