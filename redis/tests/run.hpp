#pragma once
// Blocking helpers for the Redis tests: run a command or any awaitable on the test runtime, with a
// deadline, so that no test can hang.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "korbal_redis/connection.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/within.hpp"

namespace korbal::redis::testing {

using korbal::testing::before;
using korbal::testing::within;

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
