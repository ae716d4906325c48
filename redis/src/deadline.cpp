#include "deadline.hpp"

#include <sys/socket.h>

namespace korbal::redis::detail {

void Deadline::start(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  in_progress_ = true;
  expired_ = false;
  due_ = Clock::now() + timeout;
  if (!waiting_ && !closed_) wait();
}

bool Deadline::finish() {
  std::lock_guard lock(mutex_);
  in_progress_ = false;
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
  timer_.expires_at(due_);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->went_off(ec); });
}

void Deadline::went_off(const boost::system::error_code& ec) {
  std::lock_guard lock(mutex_);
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
