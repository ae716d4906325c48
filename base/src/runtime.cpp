#include "korbal_base/runtime.hpp"

namespace korbal {

Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(context_)) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::shutdown() {
  work_.reset();
  context_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(2 * std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace korbal
