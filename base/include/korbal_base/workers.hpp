#pragma once
// N copies of one worker, started together and awaited as one: "at most N at once" over a list
// that the workers take from through a shared cursor (a slot's envelopes, the accounts of a
// load). The copies are the children of one scope that share a strand of their own, so the state
// they share needs no lock; a child's exception reaches the caller, never dropped, and a
// cancellation of the caller reaches every copy and is waited for. For children that each run
// on their own, use a task scope (task_scope.hpp).

#include <cstddef>
#include <exception>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace korbal {

// Starts `count` coroutines made by `make_worker` on one new strand and returns once every one
// has ended. A copy that ended by an exception other than a cancellation goes to `on_exception`,
// on that strand, once all have ended; without one, the first such exception is rethrown. When
// the caller was cancelled, the cancellation is rethrown after them.
boost::asio::awaitable<void> run_workers(std::size_t count,
                                         std::function<boost::asio::awaitable<void>()> make_worker,
                                         std::function<void(std::exception_ptr)> on_exception = {});

}  // namespace korbal
