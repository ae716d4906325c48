/*
 * Runs two coroutines concurrently on the caller's executor until one ends, then cancels the other
 * and waits for it to end too. Whichever ended first decides the outcome.
 */
#include "korbal_base/side_by_side.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korbal {

namespace asio = boost::asio;

asio::awaitable<void> until_either_ends(asio::awaitable<void> first, asio::awaitable<void> second) {
  const auto executor = co_await asio::this_coro::executor;
  auto group =
      asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(first), asio::deferred),
                                              asio::co_spawn(executor, std::move(second), asio::deferred));
  auto [order, thrown_first, thrown_second] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order lists indices by completion: with {1, 0} thrown_second counts, and the exception of the
  // cancelled first is dropped.
  const std::exception_ptr& ended = order[0] == 0 ? thrown_first : thrown_second;
  if (ended) std::rethrow_exception(ended);
}

}  // namespace korbal
