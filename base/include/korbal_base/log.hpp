#pragma once
// Logging: one logger per target (the module a line comes from), all writing one line per
// event to standard output. Which lines show is set by SPDLOG_LEVEL, in spdlog's syntax
// ("info,korbal_program_indexer::rpc_poller=debug"); the default level is info.

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace korbal::log {

// The logger of one target, created on first use. Cheap to call, but hot paths keep the
// returned pointer in a function-local static.
std::shared_ptr<spdlog::logger> target(std::string_view name);

// Applies the filter of SPDLOG_LEVEL as it is now, to existing and later loggers. Called once
// at start-up, after the .env file has been loaded.
void install();

}  // namespace korbal::log
