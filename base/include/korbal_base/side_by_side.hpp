#pragma once
// Two tasks that run side by side and end together: when either ends, however it ends, the other
// is cancelled and waited for. The poller's listings beside its retry lane, a slot's publishing
// workers beside their watch. For N copies of one worker, use run_workers (workers.hpp); for
// children that each run on their own, a task scope (task_scope.hpp).

#include <boost/asio/awaitable.hpp>

namespace korbal {

// Runs `first` and `second` on the caller's executor until either has ended, then cancels the
// other and waits for it; rethrows the exception of the one that ended first, if it threw. A
// cancellation of the caller reaches both.
boost::asio::awaitable<void> until_either_ends(boost::asio::awaitable<void> first,
                                               boost::asio::awaitable<void> second);

}  // namespace korbal
