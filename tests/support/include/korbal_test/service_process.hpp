#pragma once
// A child process for end-to-end tests: an executable started with given arguments and
// environment, its standard output and standard error written to files that can be read while it
// runs. The child leads a process group of its own; signals go to the whole group, and a
// ServiceProcess never leaves a child behind: destroying one that still runs kills and reaps it.
//
//   auto p = korbal::testing::ServiceProcess::start({.executable = "/bin/sh", .arguments = {"-c", "echo
//   hi"}}); ASSERT_TRUE(p) << p.error().debug(); auto line = p->wait_for_line("hi", 10s);      // the whole
//   line, or none at the deadline p->stop();                                    // SIGTERM auto status =
//   p->wait_exit(10s);              // none at the deadline

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korbal_base/error.hpp"

namespace korbal::testing {

struct ProcessOptions {
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // without the program name
  // Variables set (or replaced) over the inherited environment, and variables removed from it.
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::string> unset_environment;
  bool inherit_environment = true;
  std::filesystem::path working_directory;  // empty: the current one
  // Where the files stdout.log and stderr.log go; empty: a fresh temporary folder, removed with
  // the ServiceProcess.
  std::filesystem::path output_directory;
};

struct ExitStatus {
  bool exited = false;  // ended by exit: `code` holds its status; else killed by `signal`
  int code = 0;
  int signal = 0;
  bool operator==(const ExitStatus&) const = default;
  static ExitStatus exit_code(int code) { return {true, code, 0}; }
  static ExitStatus killed_by(int signal) { return {false, 0, signal}; }
  std::string describe() const;  // "exit status 0", "killed by signal 9 (Killed)"
};

enum class Stream { Stdout, Stderr };

class ServiceProcess {
 public:
  static Result<ServiceProcess> start(ProcessOptions options);

  ServiceProcess(ServiceProcess&& other) noexcept;
  ServiceProcess& operator=(ServiceProcess&& other) noexcept;
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess();

  pid_t pid() const { return pid_; }
  const std::filesystem::path& output_path(Stream stream) const;
  // What the child has written to the stream so far.
  std::string output(Stream stream = Stream::Stdout) const;

  // The first complete line of the stream that contains `text`, once it is there; none when the
  // timeout passes or the child ends without writing one.
  std::optional<std::string> wait_for_line(std::string_view text, std::chrono::milliseconds timeout,
                                           Stream stream = Stream::Stdout) const;

  // Whether the child has not ended yet (an ended child is reaped here).
  bool running();
  void stop();  // SIGTERM to the child's process group
  void kill();  // SIGKILL to the child's process group
  // The exit status once the child has ended; none when it still runs at the timeout.
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout);

 private:
  ServiceProcess() = default;
  void signal_group(int signal) const;
  void release();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
  std::filesystem::path owned_directory_;  // removed at the end when set
};

}  // namespace korbal::testing
