#include "deadline.hpp"

#include <sys/socket.h>

namespace korbal::redis::detail {

void Deadline::start(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  in_progress_ = true;
  expired_ = false;
  due_ = Clock::now() + timeout;
  // A wait already pending serves when it ends no later than this step is due; one due later
  // (a longer step before this one) is set again to this step's deadline.
  if (!closed_ && (!waiting_ || due_ < waiting_due_)) wait();
}

bool Deadline::finish() {
  std::lock_guard lock(mutex_);
  in_progress_ = false;
  return expired_;
}

bool Deadline::passed() {
  std::lock_guard lock(mutex_);
  return expired_;
}

void Deadline::watch(int descriptor) {
  watch([descriptor] { ::shutdown(descriptor, SHUT_RDWR); });
}

void Deadline::watch(std::function<void()> on_expiry) {
  std::lock_guard lock(mutex_);
  on_expiry_ = std::move(on_expiry);
  if (expired_) expire();
}

void Deadline::unwatch() {
  std::lock_guard lock(mutex_);
  on_expiry_ = nullptr;
}

void Deadline::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  on_expiry_ = nullptr;
  timer_.cancel();
}

void Deadline::wait() {
  waiting_ = true;
  waiting_due_ = due_;
  const std::uint64_t generation = ++generation_;
  // Setting the time cancels a wait still pending; its handler finds itself out of date.
  timer_.expires_at(due_);
  timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
    self->went_off(generation, ec);
  });
}

void Deadline::went_off(std::uint64_t generation, const boost::system::error_code& ec) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return;
  waiting_ = false;
  if (ec || closed_ || !in_progress_) return;
  if (Clock::now() < due_) {
    wait();
    return;
  }
  expired_ = true;
  expire();
}

void Deadline::expire() {
  if (on_expiry_) on_expiry_();
}

}  // namespace korbal::redis::detail
