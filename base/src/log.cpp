#include "korbal_base/log.hpp"

#include <mutex>
#include <string>

#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace korbal::log {
namespace {

std::mutex& creation_mutex() {
  static std::mutex m;
  return m;
}

spdlog::sink_ptr shared_stdout_sink() {
  static spdlog::sink_ptr sink = [] {
    // Loggers take the registry's formatter when they are registered, so the layout is set there.
    spdlog::set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v",
                                                                      spdlog::pattern_time_type::utc));
    return std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
  }();
  return sink;
}

}  // namespace

std::shared_ptr<spdlog::logger> target(std::string_view name) {
  std::string key(name);
  if (auto existing = spdlog::get(key)) return existing;
  std::lock_guard lock(creation_mutex());
  if (auto existing = spdlog::get(key)) return existing;
  auto logger = std::make_shared<spdlog::logger>(key, shared_stdout_sink());
  // Registering applies the levels loaded from SPDLOG_LEVEL (or the global default).
  spdlog::initialize_logger(logger);
  return logger;
}

void install() {
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::load_env_levels();
}

}  // namespace korbal::log
