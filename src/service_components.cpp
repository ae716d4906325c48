/*
 * Ends the process at the first component step called, with a message on standard error and status
 * 101. Each member passes its component's name to one helper that does not return, so no step
 * hands back a value or an error.
 */
#include "korbal_indexer/service_components.hpp"

#include <cstdio>
#include <cstdlib>

namespace korbal::indexer {
namespace {

// Stops the process where the service reaches a component that this build does not have yet.
[[noreturn]] void not_built(const char* component) {
  // std::_Exit skips destructors and exit handlers and need not write out buffered output, so both
  // streams are flushed by hand.
  std::fflush(stdout);
  std::fprintf(stderr, "korbal-program-indexer: %s is not built yet; the service cannot run\n", component);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

// With no co_await or co_return in the body this is a plain function: the process ends at the call
// itself, before anything is awaited.
boost::asio::awaitable<Result<std::uint64_t>> ServiceComponents::get_slot() { not_built("the RPC pool"); }

void ServiceComponents::create_rpc_pool(std::vector<std::string>) { not_built("the RPC pool"); }

boost::asio::awaitable<StepResult<>> ServiceComponents::create_publisher(std::string, std::string) {
  not_built("the event publisher");
}

void ServiceComponents::create_block_channel() { not_built("the block channel"); }

StepResult<> ServiceComponents::create_redis_pool(std::string) { not_built("the Redis pool"); }

boost::asio::awaitable<Result<std::uint64_t>> ServiceComponents::initial_load(std::string) {
  not_built("the deposit-address load");
}

void ServiceComponents::spawn_refresh(std::string, std::uint64_t) { not_built("the deposit-address refresh"); }

JoinHandle ServiceComponents::spawn_poller(std::uint64_t) { not_built("the block poller"); }

JoinHandle ServiceComponents::spawn_parser(SqlitePool, std::string) { not_built("the parser task"); }

}  // namespace korbal::indexer
