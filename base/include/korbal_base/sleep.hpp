#pragma once
// A pause of the awaiting task on the steady clock: the one way a task waits for time to pass
// (retry pauses, polling intervals). Not a deadline on other work: race the work against a timer
// for that.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace korbal {

// Suspends the awaiting task for `duration`. A cancellation of the task ends the pause by
// operation_aborted; a caller that reports cancellation as a value catches it.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace korbal
