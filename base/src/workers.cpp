/*
 * Runs a number of workers concurrently and returns once all have ended; a failing worker does not
 * stop the others. run_workers makes a strand and awaits launch_on_strand there, which spawns the
 * workers on that same strand, so their code never runs in parallel. Exceptions are sorted only
 * after the last worker has ended.
 */
#include "korbal_base/workers.hpp"

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korbal_base/thrown.hpp"

namespace korbal {

namespace asio = boost::asio;

namespace {

// Launches the group and completes it on one strand: a group whose workers could all end on other
// threads while it is still being launched would be completed, and its frame freed, under the
// launch.
asio::awaitable<void> launch_on_strand(std::size_t count, std::function<asio::awaitable<void>()> make_worker,
                                       std::function<void(std::exception_ptr)> on_exception) {
  const auto strand = co_await asio::this_coro::executor;
  using Spawned = decltype(asio::co_spawn(strand, make_worker(), asio::deferred));
  // Deferred operations start nothing yet; the workers begin when the group is awaited.
  std::vector<Spawned> spawned;
  spawned.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    spawned.push_back(asio::co_spawn(strand, make_worker(), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(spawned));
  auto all_done = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, thrown] = co_await std::move(all_done);
  // Without on_exception, {aborted, A, B} rethrows A, since a failure outranks a cancellation.
  // With it, A and B go to the callback and the cancellation is still rethrown.
  std::exception_ptr cancelled, first_failure;
  for (const auto& e : thrown) {
    if (!e) continue;
    if (is_cancellation(e)) {
      if (!cancelled) cancelled = e;
    } else if (on_exception) {
      on_exception(e);
    } else if (!first_failure) {
      first_failure = e;
    }
  }
  if (first_failure) std::rethrow_exception(first_failure);
  if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace

asio::awaitable<void> run_workers(std::size_t count, std::function<asio::awaitable<void>()> make_worker,
                                  std::function<void(std::exception_ptr)> on_exception) {
  if (count == 0) co_return;
  // launch_on_strand takes its executor from the coroutine it runs in, so it must be spawned on
  // this strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto all_done = asio::co_spawn(
      strand, launch_on_strand(count, std::move(make_worker), std::move(on_exception)), asio::use_awaitable);
  co_await std::move(all_done);
}

}  // namespace korbal
