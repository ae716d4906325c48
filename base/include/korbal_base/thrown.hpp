#pragma once
// Exceptions at the edge of a loop that must go on: an operation that throws counts as a failed
// operation, with an ERROR line saying what was running. The task's own cancellation is not a
// failure and still ends the task.

#include <exception>
#include <string>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <boost/asio/awaitable.hpp>

#include "korbal_base/error.hpp"

namespace korbal {

namespace asio = boost::asio;

// Whether `e` is the operation_aborted error with which a cancelled wait ends.
bool is_cancellation(const std::exception& e);
bool is_cancellation(const std::exception_ptr& thrown);
// The text of a thrown exception: its what(), or "an exception of unknown type".
std::string thrown_text(const std::exception_ptr& thrown);

// Awaits `operation`; an exception other than cancellation becomes the error
// "<what> threw: <exception text>", logged at ERROR on `log`.
template <class T>
asio::awaitable<Result<T>> failure_if_thrown(asio::awaitable<Result<T>> operation, std::string what,
                                             spdlog::logger& log) {
  std::string thrown;
  try {
    co_return co_await std::move(operation);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    thrown = e.what();
  }
  std::string text = fmt::format("{} threw: {}", what, thrown);
  log.error("{}", text);
  co_return std::unexpected(Error(std::move(text)));
}

}  // namespace korbal
