#pragma once
// Blocking helpers for the Redis tests: run a command or any awaitable on the test runtime, with a
// deadline, so that no test can hang.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korbal_redis/connection.hpp"
#include "korbal_test/async.hpp"

namespace korbal::redis::testing {

// Inside a coroutine: the result of `task`, or none when it has not ended within `limit` (it is
// then cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> before(boost::asio::awaitable<T> task,
                                                std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto both = std::move(task) || timer.async_wait(boost::asio::use_awaitable);
  auto outcome = co_await std::move(both);
  if (outcome.index() == 0) co_return std::optional<T>(std::get<0>(std::move(outcome)));
  co_return std::nullopt;
}

// The same from a test's thread, on a strand: a branch of the operator that ends on another thread
// could otherwise complete it while it is still being started.
template <class T>
std::optional<T> within(boost::asio::awaitable<T> task, std::chrono::milliseconds limit) {
  auto on_strand = boost::asio::co_spawn(boost::asio::make_strand(korbal::testing::test_runtime().executor()),
                                         before(std::move(task), limit), boost::asio::use_awaitable);
  return korbal::testing::run_async(std::move(on_strand));
}

inline Result<std::unique_ptr<Connection>> open(const std::string& url, Timeouts timeouts = {}) {
  auto info = parse_url(url);
  if (!info) return std::unexpected(info.error());
  return korbal::testing::run_async(Connection::open(*info, timeouts));
}

inline Result<Reply> run(Connection& c, std::vector<std::string> args) {
  auto call = [](Connection& c, std::vector<std::string> a) -> boost::asio::awaitable<Result<Reply>> {
    std::vector<std::string_view> views(a.begin(), a.end());
    co_return co_await c.command(views);
  };
  return korbal::testing::run_async(call(c, std::move(args)));
}

// The text of a status or string reply, else the error's text.
inline std::string text_of(const Result<Reply>& r) {
  if (!r) return "error: " + r.error().message();
  if (r->kind == Reply::Kind::Integer) return std::to_string(r->integer);
  return r->text;
}

}  // namespace korbal::redis::testing
