#include "korbal_test/log_capture.hpp"

#include <algorithm>

namespace korbal::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "OFF"};
    lines_.push_back(std::string(names[msg.level]) + " " +
                     std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

LogCapture::LogCapture(const std::string& target)
    : logger_(log::target(target)), sink_(std::make_shared<Sink>()) {
  logger_->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto& sinks = logger_->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<std::string> LogCapture::lines() const {
  return sink_->lines();
}

bool LogCapture::contains(const std::string& level, const std::string& text_part) const {
  for (const auto& l : lines())
    if (l.starts_with(level + " ") && l.find(text_part) != std::string::npos) return true;
  return false;
}

}  // namespace korbal::testing
