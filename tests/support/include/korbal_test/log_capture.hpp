#pragma once
// Captures the lines that one logging target writes while the capture lives.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "korbal_base/log.hpp"

namespace korbal::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& target);
  ~LogCapture();
  // "LEVEL message" per line, level in upper case (INFO, WARN, ERROR, ...).
  std::vector<std::string> lines() const;
  bool contains(const std::string& level, const std::string& text_part) const;

 private:
  class Sink;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace korbal::testing
