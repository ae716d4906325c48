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
#include "korbal_base/pending_cancellation.hpp"
#include "korbal_base/thrown.hpp"

namespace korbal::common {

namespace asio = boost::asio;

// What one endpoint's call came to: a value (a success), no value (an answer that does not
// count, or a call abandoned because another endpoint won), or the failure as an error value.
template <class T>
using RaceAnswer = std::expected<std::optional<T>, Error>;

namespace detail {

// Starts one call on the race's strand; the cancellation from its handler is held as a pending
// cancellation until the call has started (used only on the race's strand).
template <class Answer>
struct GatedCall {
  asio::any_io_executor executor;
  std::shared_ptr<PendingCancellation> gate;
  asio::awaitable<Answer> task;

  template <class Handler>
  void operator()(Handler&& handler) {
    auto outer = asio::get_associated_cancellation_slot(handler);
    if (outer.is_connected())
      outer.assign([executor = executor, gate = gate](asio::cancellation_type type) {
        asio::dispatch(executor, [gate, type] { gate->cancel(type); });
      });
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(gate->slot(), std::forward<Handler>(handler)));
  }
};

// Logs the exception of call `index` at ERROR and returns the text of its failure.
std::string report_thrown_call(std::size_t index, const std::exception_ptr& thrown);

// What the caller's cancellation reaches, on the race's strand: the calls started so far, and
// whether the race was cancelled before a call was started.
struct RaceCancellation {
  std::vector<std::shared_ptr<PendingCancellation>> gates;
  asio::cancellation_type cancelled = asio::cancellation_type::none;

  void cancel(asio::cancellation_type type) {
    cancelled = cancelled | type;
    for (const auto& gate : gates) gate->cancel(type);
  }
};

template <class T, class Call, class OnFailure>
asio::awaitable<RaceAnswer<T>> attempt_call(Call& call, OnFailure& on_failure,
                                            std::shared_ptr<PendingCancellation> gate, std::size_t i) {
  // Cancellation arrives as the call's own failure; it is told apart here, not thrown.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (gate->start() != asio::cancellation_type::none) {
    gate->finish();
    co_return std::optional<T>{};
  }
  auto answer = call(i);
  auto outcome = co_await std::move(answer);
  gate->finish();
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return std::optional<T>{};
  if (!outcome) co_return std::unexpected(on_failure(std::move(outcome.error())));
  co_return std::move(*outcome);
}

// The race itself, run on its strand from start to end: the calls are launched, complete and are
// cancelled there, so no completion can overtake the launch of the others.
template <class T, class Call, class OnFailure>
asio::awaitable<Result<T>> race_on_strand(asio::any_io_executor strand,
                                          std::shared_ptr<RaceCancellation> cancellation, std::size_t count,
                                          Call call, OnFailure on_failure, std::string fallback) {
  using Started = GatedCall<RaceAnswer<T>>;
  using Op = decltype(asio::async_initiate<const asio::deferred_t&, void(std::exception_ptr, RaceAnswer<T>)>(
      std::declval<Started>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto gate = cancellation->gates.emplace_back(std::make_shared<PendingCancellation>());
    if (cancellation->cancelled != asio::cancellation_type::none) gate->cancel(cancellation->cancelled);
    auto attempt = attempt_call<T>(call, on_failure, gate, i);
    ops.push_back(asio::async_initiate<const asio::deferred_t&, void(std::exception_ptr, RaceAnswer<T>)>(
        Started{strand, gate, std::move(attempt)}, asio::deferred));
  }

  auto decided = [](const std::exception_ptr& e, const RaceAnswer<T>& answer) {
    return !e && answer && answer->has_value() ? asio::cancellation_type::terminal
                                               : asio::cancellation_type::none;
  };
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto waited =
      group.async_wait(decided, asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  auto [order, exceptions, answers] = co_await std::move(waited);

  std::optional<Error> last_error;
  for (std::size_t i : order) {
    if (exceptions[i]) {
      // A call that threw counts as a failed one; the others still decide the race.
      last_error = Error(report_thrown_call(i, exceptions[i]));
      continue;
    }
    auto& answer = answers[i];
    if (answer && answer->has_value()) co_return std::move(**answer);
    if (!answer) last_error = std::move(answer.error());
  }
  if (last_error) co_return std::unexpected(std::move(*last_error));
  co_return std::unexpected(Error(std::move(fallback)));
}

// A race of one call: the call runs in the caller's task, with the outcome the race would give
// it, and none of the race's hand-offs between threads. A call that ends while the caller is
// cancelled is not reported, as in a race; the cancellation's own exception goes on to the caller.
template <class T, class Call, class OnFailure>
asio::awaitable<Result<T>> call_alone(Call& call, OnFailure& on_failure, std::string fallback) {
  std::exception_ptr thrown;
  try {
    auto answer = call(0);
    auto outcome = co_await std::move(answer);
    if (outcome && *outcome) co_return std::move(**outcome);
    auto state = co_await asio::this_coro::cancellation_state;
    if (outcome || state.cancelled() != asio::cancellation_type::none)
      co_return std::unexpected(Error(std::move(fallback)));
    co_return std::unexpected(on_failure(std::move(outcome.error())));
  } catch (...) {
    thrown = std::current_exception();
  }
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none && is_cancellation(thrown))
    std::rethrow_exception(thrown);
  co_return std::unexpected(Error(report_thrown_call(0, thrown)));
}

}  // namespace detail

// Runs `call(i)` for every i below `count` concurrently; a single call runs in the caller's task.
// `call(i)` yields awaitable<std::expected<std::optional<T>, E>>; `on_failure(E)` turns a failure
// into the error value (and writes its log line). A call cancelled because another one won is not
// reported. Returns the first success in completion order; without one, the error of the failure
// that completed last, or `fallback` when no call failed.
template <class T, class Call, class OnFailure>
asio::awaitable<Result<T>> race_first_success(std::size_t count, Call call, OnFailure on_failure,
                                              std::string fallback) {
  if (count == 0) co_return std::unexpected(Error(std::move(fallback)));
  if (count == 1) co_return co_await detail::call_alone<T>(call, on_failure, std::move(fallback));
  // One strand for the whole race: a call's start, its completion and the cancellation sent to
  // it (by the winner, or by the caller abandoning the read) never run at once.
  const auto executor = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(executor);
  auto cancellation = std::make_shared<detail::RaceCancellation>();
  // The caller's cancellation is passed on to every call from within the strand. The race's own
  // coroutine is not cancelled: it ends when its calls have ended.
  auto caller = co_await asio::this_coro::cancellation_state;
  auto caller_slot = caller.slot();
  if (caller_slot.is_connected())
    caller_slot.assign([strand, cancellation](asio::cancellation_type type) {
      asio::dispatch(strand, [cancellation, type] { cancellation->cancel(type); });
    });
  auto race = detail::race_on_strand<T>(strand, cancellation, count, std::move(call), std::move(on_failure),
                                        std::move(fallback));
  auto raced = asio::co_spawn(strand, std::move(race),
                              asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  auto result = co_await std::move(raced);
  if (caller_slot.is_connected()) caller_slot.clear();
  co_return result;
}

}  // namespace korbal::common
