// The child-process launcher, with /bin/sh children.

#include "korbal_test/service_process.hpp"

#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "korbal_test/temp_dir.hpp"

namespace korbal::testing {
namespace {

using namespace std::chrono_literals;

// Overwrites the executable and arguments in the given options, so tests use those only for the
// environment and folders.
ServiceProcess shell(std::string script, ProcessOptions o = {}) {
  o.executable = "/bin/sh";
  o.arguments = {"-c", std::move(script)};
  auto p = ServiceProcess::start(std::move(o));
  EXPECT_TRUE(p) << p.error().debug();
  return std::move(*p);
}

// Whether a process is gone or a zombie (killed, waiting for its reaper).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // No stat file means that the process no longer exists.
  if (text.empty()) return true;
  // The state letter follows the command name, which may itself contain brackets, hence the search
  // from the end. In "42 (sh) Z" the bracket is at 6 and the state at 8.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool ends_within(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ServiceProcess, CapturesBothStreamsWhileItRunsAndReportsTheExit) {
  // The background sleep with wait keeps the shell alive after its output, so it can be examined
  // while running. "ready now" is written last, so the other lines are already in the files once
  // it is seen.
  auto p = shell("echo one; echo two >&2; echo 'ready now'; sleep 30 & wait");
  auto line = p.wait_for_line("ready", 10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "ready now");
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.output(), "one\nready now\n");
  EXPECT_EQ(p.output(Stream::Stderr), "two\n");
  EXPECT_EQ(p.wait_for_line("two", 10s, Stream::Stderr), "two");
  p.kill();
  EXPECT_EQ(p.wait_exit(10s), ExitStatus::killed_by(SIGKILL));

  // The exit is awaited first, so the later search knows that the unfinished line will not grow.
  auto q = shell("printf 'no line end'; exit 3");
  EXPECT_EQ(q.wait_exit(10s), ExitStatus::exit_code(3));
  EXPECT_EQ(q.wait_for_line("line end", 1s), "no line end") << "the last line counts once the child ended";
  EXPECT_EQ(ExitStatus::exit_code(3).describe(), "exit status 3");
}

TEST(ServiceProcess, WaitsEndAtTheDeadlineOrWhenTheChildEnds) {
  auto sleeping = shell("echo started; sleep 30");
  ASSERT_TRUE(sleeping.wait_for_line("started", 10s));
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleeping.wait_for_line("never", 200ms));
  EXPECT_FALSE(sleeping.wait_exit(200ms));
  // The two failed waits of 200 ms run one after the other, so together they take at least 400 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 400ms);

  auto quitting = shell("echo bye");
  before = std::chrono::steady_clock::now();
  // The limit of 20 s is well above the 10 s checked next, so only an early return can pass.
  EXPECT_FALSE(quitting.wait_for_line("never", 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "an ended child writes no more";
}

TEST(ServiceProcess, StopSendsTermAndKillEndsAChildThatIgnoresIt) {
  auto p = shell("echo up; sleep 30 & wait");
  ASSERT_TRUE(p.wait_for_line("up", 10s));
  p.stop();
  EXPECT_EQ(p.wait_exit(10s), ExitStatus::killed_by(SIGTERM));
  EXPECT_FALSE(p.running());

  // "up" is printed after the trap is set, so the TERM cannot arrive too early. The short sleeps
  // let the shell run its trap soon.
  auto stubborn = shell("trap 'echo got TERM' TERM; echo up; while :; do sleep 0.05; done");
  ASSERT_TRUE(stubborn.wait_for_line("up", 10s));
  stubborn.stop();
  EXPECT_TRUE(stubborn.wait_for_line("got TERM", 10s));
  EXPECT_FALSE(stubborn.wait_exit(200ms));
  stubborn.kill();
  EXPECT_EQ(stubborn.wait_exit(10s), ExitStatus::killed_by(SIGKILL));
}

TEST(ServiceProcess, DestroyingItKillsTheChildAndWhatItStarted) {
  // Declared outside the block so that the pids outlive the ServiceProcess, whose destructor is
  // under test.
  pid_t child = 0, grandchild = 0;
  {
    auto p = shell("sleep 30 & echo \"pid $!\"; wait");
    auto line = p.wait_for_line("pid ", 10s);
    ASSERT_TRUE(line);
    child = p.pid();
    // Drops the four characters of "pid ". A running child's line is returned only once its line
    // end is written, so the number is complete.
    grandchild = std::stoi(line->substr(4));
  }
  EXPECT_TRUE(ends_within(child, 10s));
  // The grandchild is not this process's child and cannot be waited for, so its state is read from
  // /proc.
  EXPECT_TRUE(ends_within(grandchild, 10s));
}

TEST(ServiceProcess, EnvironmentWorkingDirectoryAndOutputFolder) {
  ::setenv("KORBAL_LAUNCHER_INHERITED", "kept", 1);
  ::setenv("KORBAL_LAUNCHER_REMOVED", "there", 1);
  TempDir dir;
  ProcessOptions o;
  // The first value holds a space and an equals sign, to show that it passes through unchanged;
  // the second must win over the inherited one.
  o.environment = {{"KORBAL_LAUNCHER_SET", "a b=c"}, {"KORBAL_LAUNCHER_INHERITED", "replaced"}};
  o.unset_environment = {"KORBAL_LAUNCHER_REMOVED"};
  o.working_directory = dir.path();
  // The folder does not exist yet, so start() has to create it.
  o.output_directory = dir / "logs";
  // The ${NAME-unset} form prints "unset" only for a variable that is absent, not for an empty
  // one.
  auto p = shell(
      "echo \"$KORBAL_LAUNCHER_SET|$KORBAL_LAUNCHER_INHERITED|${KORBAL_LAUNCHER_REMOVED-unset}|$(pwd)\"", o);
  EXPECT_EQ(p.wait_exit(10s), ExitStatus::exit_code(0));
  EXPECT_EQ(p.output(), "a b=c|replaced|unset|" + dir.path().string() + "\n");
  EXPECT_EQ(p.output_path(Stream::Stdout), dir / "logs" / "stdout.log");

  ProcessOptions clean;
  clean.inherit_environment = false;
  clean.environment = {{"ONLY", "this"}};
  // The shell adds PWD, SHLVL and _ by itself, so they are filtered out. The exit status is that
  // of grep, which is 0 because a line remains.
  auto q = shell("env | grep -v '^PWD=\\|^SHLVL=\\|^_='", clean);
  EXPECT_EQ(q.wait_exit(10s), ExitStatus::exit_code(0));
  EXPECT_EQ(q.output(), "ONLY=this\n");
  ::unsetenv("KORBAL_LAUNCHER_INHERITED");
  ::unsetenv("KORBAL_LAUNCHER_REMOVED");
}

TEST(ServiceProcess, AMissingExecutableIsAnError) {
  ProcessOptions o;
  o.executable = "/nonexistent/korbal-nothing";
  // The failure must come from start() itself, not as the exit status of a child that could not
  // run the program.
  auto p = ServiceProcess::start(std::move(o));
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find("/nonexistent/korbal-nothing"), std::string::npos);
}

}  // namespace
}  // namespace korbal::testing
