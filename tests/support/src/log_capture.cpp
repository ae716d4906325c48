/*
 * Records what chosen spdlog loggers write, so that tests can inspect it or wait for it. One
 * shared sink is added to each captured logger and hands every message to the captures whose
 * target equals the logger's name. A LogCapture registers its Lines in the constructor and removes
 * them in the destructor, while the sink itself stays in the logger. Locks are taken in one order:
 * the sink's own, the capture list's, then that of a single capture.
 */
#include "korbal_test/log_capture.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include <spdlog/sinks/base_sink.h>

namespace korbal::testing {

// Shared between a LogCapture and the sink's list; the mutex guards the lines, which the logging
// thread appends and the test thread reads.
struct LogCapture::Lines {
  std::string target;
  mutable std::mutex mutex;
  mutable std::condition_variable added;
  std::vector<std::string> lines;
};

namespace {

// The one capturing sink, shared by every captured logger.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Loggers that it was added to keep it alive beyond this static.
  static const std::shared_ptr<CaptureSink>& instance() {
    static const auto sink = std::make_shared<CaptureSink>();
    return sink;
  }

  // Adds the sink to `logger` unless it is there already.
  void install(spdlog::logger& logger) {
    std::lock_guard lock(installed_mutex_);
    // The set remembers logger names, so a second capture of the same target does not add the sink
    // again and record each line twice.
    if (installed_.insert(logger.name()).second) logger.sinks().push_back(instance());
  }

  void add(std::shared_ptr<LogCapture::Lines> capture) {
    std::lock_guard lock(captures_mutex_);
    captures_.push_back(std::move(capture));
  }
  void remove(const std::shared_ptr<LogCapture::Lines>& capture) {
    std::lock_guard lock(captures_mutex_);
    captures_.erase(std::remove(captures_.begin(), captures_.end(), capture), captures_.end());
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Indexed by the spdlog level number, so the order must follow level_enum. A warning "disk
    // full" is stored as "WARN disk full".
    static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "OFF"};
    const std::string_view logger(msg.logger_name.data(), msg.logger_name.size());
    std::string line =
        std::string(names[msg.level]) + " " + std::string(msg.payload.data(), msg.payload.size());
    std::lock_guard lock(captures_mutex_);
    for (const auto& capture : captures_) {
      // Every capture of this target gets its own copy of the line, so overlapping captures do not
      // take lines from each other.
      if (capture->target != logger) continue;
      std::lock_guard capture_lock(capture->mutex);
      capture->lines.push_back(line);
      capture->added.notify_all();
    }
  }
  void flush_() override {}

 private:
  std::mutex installed_mutex_;
  std::set<std::string> installed_;
  std::mutex captures_mutex_;
  std::vector<std::shared_ptr<LogCapture::Lines>> captures_;
};

}  // namespace

LogCapture::LogCapture(std::string target, std::optional<spdlog::level::level_enum> level)
    : logger_(log::target(target)), lines_(std::make_shared<Lines>()) {
  // The target is moved only now, after the initializer list has used it to find the logger.
  lines_->target = std::move(target);
  CaptureSink::instance()->install(*logger_);
  CaptureSink::instance()->add(lines_);
  if (level) {
    // The old level is saved only when a level was asked for; the destructor otherwise leaves the
    // logger's level alone.
    previous_level_ = logger_->level();
    logger_->set_level(*level);
  }
}

LogCapture::~LogCapture() {
  if (previous_level_) logger_->set_level(*previous_level_);
  CaptureSink::instance()->remove(lines_);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(lines_->mutex);
  return lines_->lines;
}

bool LogCapture::contains(const std::string& level, const std::string& text_part) const {
  // Works on a copy of the lines, so the lock is not held during the search. The space after the
  // level makes it match as a whole word.
  for (const auto& l : lines())
    if (l.starts_with(level + " ") && l.find(text_part) != std::string::npos) return true;
  return false;
}

bool LogCapture::wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(lines_->mutex);
  // The condition is tested before waiting, so lines already captured count, and once more at the
  // timeout. It runs with the lock held, so it must not call lines() or contains() on this capture
  // or log to its target.
  return lines_->added.wait_for(lock, timeout, [&] { return done(lines_->lines); });
}

}  // namespace korbal::testing
