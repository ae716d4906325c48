#pragma once
// The broker connections of one AmqpConnection and its copies: at most `max_size`, each owned by
// a thread of its own that runs one operation at a time on it. Operations wait in arrival order
// for a free connection; an idle connection is handed out while it is connected, and a worker
// whose connection died reconnects for its next operation. Idle workers read heartbeats and
// broker closes meanwhile. Building the pool starts no thread and contacts nobody.
//
// A finished operation completes on the executor of its awaiting task, with outstanding work
// tracked. A queued operation whose task is cancelled leaves the queue; the pool's destructor
// fails every queued operation and joins its threads.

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

// One operation: runs on a connection's thread and then completes, or is aborted while it waits.
class AmqpJob {
 public:
  virtual ~AmqpJob() = default;
  // Does the work and keeps its result.
  virtual void run(AmqpSession& session) = 0;
  // Hands the kept result to the awaiting task.
  virtual void finish() = 0;
  virtual void abort(Error error) = 0;
};

template <class T, class Work, class Handler>
class AmqpJobOf final : public AmqpJob {
 public:
  AmqpJobOf(Work work, Handler handler)
      : work_(std::move(work)),
        handler_(std::move(handler)),
        executor_(asio::prefer(asio::get_associated_executor(handler_),
                               asio::execution::outstanding_work.tracked)) {}

  void run(AmqpSession& session) override {
    try {
      result_.emplace(work_(session));
    } catch (const std::exception& e) {
      session.drop();
      result_.emplace(fail(std::string("the AMQP operation threw: ") + e.what()));
    }
  }

  void finish() override { complete(std::move(*result_)); }

  void abort(Error error) override { complete(std::unexpected(std::move(error))); }

 private:
  void complete(Result<T> result) {
    asio::post(executor_, [handler = std::move(handler_), result = std::move(result)]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(result));
    });
  }

  Work work_;
  Handler handler_;
  asio::any_io_executor executor_;
  std::optional<Result<T>> result_;
};

class AmqpConnectionPool : public std::enable_shared_from_this<AmqpConnectionPool> {
 public:
  AmqpConnectionPool(std::string url, std::size_t max_size, AmqpConnectionSettings settings);
  ~AmqpConnectionPool();
  AmqpConnectionPool(const AmqpConnectionPool&) = delete;
  AmqpConnectionPool& operator=(const AmqpConnectionPool&) = delete;

  // Runs `work` (Result<T>(AmqpSession&)) on a pooled connection's thread; the awaiting task
  // resumes on its own executor. The pool must outlive the co_await of the returned awaitable's
  // start, not its end.
  template <class T, class Work>
  asio::awaitable<Result<T>> run(Work work) {
    // Holds no reference to the pool: an operation waiting in the queue must not keep the pool
    // alive, or the pool could never end while anything waits.
    auto initiate = [self = this](auto handler, Work work) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto job = std::make_shared<AmqpJobOf<T, Work, decltype(handler)>>(std::move(work), std::move(handler));
      if (slot.is_connected())
        slot.assign([weak_pool = self->weak_from_this(),
                     weak_job = std::weak_ptr<AmqpJob>(job)](asio::cancellation_type) {
          if (auto pool = weak_pool.lock()) pool->cancel(weak_job);
        });
      self->submit(std::move(job));
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
        std::move(initiate), asio::use_awaitable, std::move(work));
  }

  std::size_t connections() const;

 private:
  struct Worker;
  void submit(std::shared_ptr<AmqpJob> job);
  void cancel(const std::weak_ptr<AmqpJob>& job);
  Worker* take_idle_locked();
  void work_loop(Worker& worker);

  BrokerAddress address_;
  std::size_t max_size_;
  AmqpConnectionSettings settings_;

  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<AmqpJob>> queue_;
  std::vector<Worker*> idle_;
  std::vector<std::unique_ptr<Worker>> workers_;
  bool stopping_ = false;
};

}  // namespace korbal::common::amqp_detail
