#pragma once
// A first-success race: the same read is sent to every endpoint at once, the first endpoint that
// delivers wins and the calls still pending are cancelled at that moment.

#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korbal_base/error.hpp"

namespace korbal::common {

namespace asio = boost::asio;

// What one endpoint's call came to: a value (a success), no value (an answer that does not
// count, or a call abandoned because another endpoint won), or the failure as an error value.
template <class T>
using RaceAnswer = std::expected<std::optional<T>, Error>;

namespace detail {

// The cancellation of one call of a race. It is held back until the call's coroutine has started:
// a spawned coroutine that is cancelled before its first run throws from the executor, outside
// any handler, and ends the process. Used only on the race's strand.
struct CallGate {
  asio::cancellation_signal signal;  // reaches the running call
  bool started = false;
  bool finished = false;
  asio::cancellation_type pending = asio::cancellation_type::none;

  void cancel(asio::cancellation_type type) {
    if (finished) return;
    if (started)
      signal.emit(type);
    else
      pending = pending | type;
  }
};

// Starts one call on the race's strand; the cancellation from its handler goes through the gate.
template <class Answer>
struct GatedCall {
  asio::any_io_executor executor;
  std::shared_ptr<CallGate> gate;
  asio::awaitable<Answer> task;

  template <class Handler>
  void operator()(Handler&& handler) {
    auto outer = asio::get_associated_cancellation_slot(handler);
    if (outer.is_connected())
      outer.assign([executor = executor, gate = gate](asio::cancellation_type type) {
        asio::dispatch(executor, [gate, type] { gate->cancel(type); });
      });
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(gate->signal.slot(), std::forward<Handler>(handler)));
  }
};

// Logs the exception of call `index` at ERROR and returns the text of its failure.
std::string report_thrown_call(std::size_t index, const std::exception_ptr& thrown);

}  // namespace detail

// Runs `call(i)` for every i below `count` concurrently. `call(i)` yields
// awaitable<std::expected<std::optional<T>, E>>; `on_failure(E)` turns a failure into the error
// value (and writes its log line). A call cancelled because another one won is not reported.
// Returns the first success in completion order; without one, the error of the failure that
// completed last, or `fallback` when no call failed.
template <class T, class Call, class OnFailure>
asio::awaitable<Result<T>> race_first_success(std::size_t count, Call call, OnFailure on_failure,
                                              std::string fallback) {
  // One strand for all the calls of a race: a call's start, its completion and the cancellation
  // sent to it (by the winner, or by the caller abandoning the read) never run at once.
  asio::any_io_executor executor = asio::make_strand(co_await asio::this_coro::executor);
  using Gate = detail::CallGate;
  auto attempt = [](Call& c, OnFailure& f, std::shared_ptr<Gate> gate,
                    std::size_t i) -> asio::awaitable<RaceAnswer<T>> {
    // Cancellation arrives as the call's own failure; it is told apart here, not thrown.
    co_await asio::this_coro::throw_if_cancelled(false);
    gate->started = true;
    if (gate->pending != asio::cancellation_type::none) {
      gate->finished = true;
      co_return std::optional<T>{};
    }
    auto outcome = co_await c(i);
    gate->finished = true;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::optional<T>{};
    if (!outcome) co_return std::unexpected(f(std::move(outcome.error())));
    co_return std::move(*outcome);
  };
  if (count == 0) co_return std::unexpected(Error(std::move(fallback)));

  using Started = detail::GatedCall<RaceAnswer<T>>;
  using Op = decltype(asio::async_initiate<const asio::deferred_t&, void(std::exception_ptr, RaceAnswer<T>)>(
      std::declval<Started>(), asio::deferred));
  auto gates = std::make_shared<std::vector<std::shared_ptr<Gate>>>();
  std::vector<Op> ops;
  ops.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto gate = gates->emplace_back(std::make_shared<Gate>());
    ops.push_back(asio::async_initiate<const asio::deferred_t&, void(std::exception_ptr, RaceAnswer<T>)>(
        Started{executor, gate, attempt(call, on_failure, gate, i)}, asio::deferred));
  }

  auto decided = [](const std::exception_ptr& e, const RaceAnswer<T>& answer) {
    return !e && answer && answer->has_value() ? asio::cancellation_type::terminal
                                               : asio::cancellation_type::none;
  };
  // The caller's cancellation is passed on to every call from within the strand.
  auto caller = co_await asio::this_coro::cancellation_state;
  auto caller_slot = caller.slot();
  if (caller_slot.is_connected())
    caller_slot.assign([executor, gates](asio::cancellation_type type) {
      asio::dispatch(executor, [gates, type] {
        for (const auto& gate : *gates) gate->cancel(type);
      });
    });
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto waited =
      group.async_wait(decided, asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  auto [order, exceptions, answers] = co_await std::move(waited);
  if (caller_slot.is_connected()) caller_slot.clear();

  std::optional<Error> last_error;
  for (std::size_t i : order) {
    if (exceptions[i]) {
      // A call that threw counts as a failed one; the others still decide the race.
      last_error = Error(detail::report_thrown_call(i, exceptions[i]));
      continue;
    }
    auto& answer = answers[i];
    if (answer && answer->has_value()) co_return std::move(**answer);
    if (!answer) last_error = std::move(answer.error());
  }
  if (last_error) co_return std::unexpected(std::move(*last_error));
  co_return std::unexpected(Error(std::move(fallback)));
}

}  // namespace korbal::common
