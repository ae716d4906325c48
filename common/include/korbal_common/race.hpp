#pragma once
// A first-success race: the same read is sent to every endpoint at once, the first endpoint that
// delivers wins and the calls still pending are cancelled at that moment.

#include <cstddef>
#include <exception>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korbal_base/error.hpp"

namespace korbal::common {

namespace asio = boost::asio;

// What one endpoint's call came to: a value (a success), no value (an answer that does not
// count, or a call abandoned because another endpoint won), or the failure as an error value.
template <class T>
using RaceAnswer = std::expected<std::optional<T>, Error>;

// Runs `call(i)` for every i below `count` concurrently. `call(i)` yields
// awaitable<std::expected<std::optional<T>, E>>; `on_failure(E)` turns a failure into the error
// value (and writes its log line). A call cancelled because another one won is not reported.
// Returns the first success in completion order; without one, the error of the failure that
// completed last, or `fallback` when no call failed.
template <class T, class Call, class OnFailure>
asio::awaitable<Result<T>> race_first_success(std::size_t count, Call call, OnFailure on_failure,
                                              std::string fallback) {
  // One strand for all the calls of a race: a call's completion and the cancellation sent to it
  // (by the winner, or by the caller abandoning the read) must never run at once on two threads.
  asio::any_io_executor executor = asio::make_strand(co_await asio::this_coro::executor);
  // Start the calls from inside the strand, so that each one runs at once, up to its first wait,
  // and has turned off throwing on cancellation before any cancellation can reach it: a spawned
  // coroutine cancelled before its first step ends the process in this Asio version.
  co_await asio::dispatch(executor, asio::use_awaitable);
  auto attempt = [](Call& c, OnFailure& f, std::size_t i) -> asio::awaitable<RaceAnswer<T>> {
    // Cancellation arrives as the call's own failure; it is told apart here, not thrown.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto outcome = co_await c(i);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::optional<T>{};
    if (!outcome) co_return std::unexpected(f(std::move(outcome.error())));
    co_return std::move(*outcome);
  };
  using Op = decltype(asio::co_spawn(executor, attempt(call, on_failure, 0), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    ops.push_back(asio::co_spawn(executor, attempt(call, on_failure, i), asio::deferred));
  if (ops.empty()) co_return std::unexpected(Error(std::move(fallback)));

  auto decided = [](const std::exception_ptr& e, const RaceAnswer<T>& answer) {
    return !e && answer && answer->has_value() ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  };
  // The caller's cancellation is passed on from within the strand, so that it reaches each call
  // on the call's own strand and never after the call has ended.
  auto abandon = std::make_shared<asio::cancellation_signal>();
  auto caller = co_await asio::this_coro::cancellation_state;
  auto caller_slot = caller.slot();
  if (caller_slot.is_connected())
    caller_slot.assign([executor, abandon](asio::cancellation_type type) {
      asio::post(executor, [abandon, type] { abandon->emit(type); });
    });
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto waited = group.async_wait(decided, asio::bind_cancellation_slot(abandon->slot(), asio::use_awaitable));
  auto [order, exceptions, answers] = co_await std::move(waited);
  if (caller_slot.is_connected()) caller_slot.clear();

  std::optional<Error> last_error;
  for (std::size_t i : order) {
    if (exceptions[i]) std::rethrow_exception(exceptions[i]);
    auto& answer = answers[i];
    if (answer && answer->has_value()) co_return std::move(**answer);
    if (!answer) last_error = std::move(answer.error());
  }
  if (last_error) co_return std::unexpected(std::move(*last_error));
  co_return std::unexpected(Error(std::move(fallback)));
}

}  // namespace korbal::common
