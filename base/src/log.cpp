#include "korbal_base/log.hpp"

#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "korbal_base/control_text.hpp"

namespace korbal::log {
namespace {

// The message of a line, its control characters escaped: text from outside that a message
// carries (a server's error message) cannot end the line and forge another.
class EscapedMessage final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (!has_controls(payload)) {
      dest.append(payload.data(), payload.data() + payload.size());
      return;
    }
    const std::string escaped = escape_controls(payload);
    dest.append(escaped.data(), escaped.data() + escaped.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessage>(); }
};

std::mutex& creation_mutex() {
  static std::mutex m;
  return m;
}

spdlog::sink_ptr shared_stdout_sink() {
  static spdlog::sink_ptr sink = [] {
    // Loggers take the registry's formatter when they are registered, so the layout is set there.
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<EscapedMessage>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %*");
    spdlog::set_formatter(std::move(formatter));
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
