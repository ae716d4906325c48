/*
 * Starts a child process with its output sent to two files, and lets the caller watch, signal and
 * reap it. Because the output goes to files, the child cannot block on a full pipe and its text
 * stays readable after it ends. pid_ and status_ carry the state: a positive pid without a status
 * is a child not yet reaped, and only then are signals sent. running() and release() are the two
 * places that reap and so set the status. Destroying the object kills a child that is still
 * unreaped.
 */
#include "korbal_test/service_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace korbal::testing {

namespace {

// The pause between polls in wait_for_line() and wait_exit(), and so roughly how late they notice
// a change.
constexpr auto poll_pause = std::chrono::milliseconds(10);

std::string errno_text(int error) {
  return std::strerror(error);
}

// The child's environment: the inherited one (when asked) with the changes applied.
std::vector<std::string> environment_of(const ProcessOptions& o) {
  std::map<std::string, std::string> vars;
  if (o.inherit_environment)
    for (char** e = environ; *e != nullptr; ++e) {
      // Splits at the first equals sign, so a value may contain others: "A=b=c" gives A the value
      // "b=c".
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string_view::npos)
        vars.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  // Removals come before additions, so a name that is in both lists ends up set.
  for (const auto& name : o.unset_environment) vars.erase(name);
  for (const auto& [name, value] : o.environment) vars.insert_or_assign(name, value);
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Whether the child has not ended, without reaping it.
bool alive(pid_t pid) {
  if (pid <= 0) return false;
  // Zeroed first, because with WNOHANG a child that is still running leaves si_pid at 0. WNOWAIT
  // keeps an ended child waitable, so running() can still collect its status.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

ExitStatus status_of(int raw) {
  if (WIFEXITED(raw)) return ExitStatus::exit_code(WEXITSTATUS(raw));
  return ExitStatus::killed_by(WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
}

// RAII for the spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

std::string ExitStatus::describe() const {
  // Exit code 3 gives "exit status 3"; signal 9 gives "killed by signal 9" and the system's name
  // for it in brackets.
  if (exited) return "exit status " + std::to_string(code);
  const char* name = strsignal(signal);
  return "killed by signal " + std::to_string(signal) + " (" + (name ? name : "?") + ")";
}

Result<ServiceProcess> ServiceProcess::start(ProcessOptions o) {
  ServiceProcess p;
  std::filesystem::path dir = o.output_directory;
  if (dir.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "korbal-process-XXXXXX").string();
    // mkdtemp writes the chosen name into the string itself, which is then used as the folder.
    if (::mkdtemp(pattern.data()) == nullptr)
      return fail("Cannot create an output folder: " + errno_text(errno));
    dir = pattern;
    // Only a folder made here is recorded as owned and later deleted; one given by the caller
    // stays, logs included.
    p.owned_directory_ = dir;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("Cannot create the output folder " + dir.string() + ": " + ec.message());
  }
  p.stdout_path_ = dir / "stdout.log";
  p.stderr_path_ = dir / "stderr.log";

  SpawnSetup setup;
  // A child that reads its input sees the end of file at once instead of taking the caller's
  // terminal.
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, p.stdout_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, p.stderr_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!o.working_directory.empty())
    posix_spawn_file_actions_addchdir_np(&setup.actions, o.working_directory.c_str());
  // A group of its own, so signals reach whatever the child starts; and the signal state of a
  // fresh process, whatever this one has blocked or ignored.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  // The group, mask and default signals set below take effect only because their flags are given
  // here.
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's pid, which is what signal_group() relies on.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);

  std::vector<std::string> args{o.executable.string()};
  args.insert(args.end(), o.arguments.begin(), o.arguments.end());
  std::vector<char*> argv;
  // These pointers refer into args, which must not change until the spawn is done; the same holds
  // for env and envp.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment_of(o);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number itself, so errno is not consulted. The path is used as
  // given, without a PATH search.
  int error =
      posix_spawn(&pid, o.executable.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (error != 0) return fail("Cannot start " + o.executable.string() + ": " + errno_text(error));
  p.pid_ = pid;
  return p;
}

// The source is left with pid -1 and an empty owned folder, so its destructor neither kills the
// child nor deletes the logs.
ServiceProcess::ServiceProcess(ServiceProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdout_path_(std::move(other.stdout_path_)),
      stderr_path_(std::move(other.stderr_path_)),
      owned_directory_(std::exchange(other.owned_directory_, {})) {}

ServiceProcess& ServiceProcess::operator=(ServiceProcess&& other) noexcept {
  if (this != &other) {
    // The child and folder held so far must go first, or their only handle would be overwritten.
    release();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    stdout_path_ = std::move(other.stdout_path_);
    stderr_path_ = std::move(other.stderr_path_);
    owned_directory_ = std::exchange(other.owned_directory_, {});
  }
  return *this;
}

ServiceProcess::~ServiceProcess() {
  release();
}

void ServiceProcess::release() {
  if (pid_ > 0 && !status_) {
    // SIGKILL cannot be caught, so the blocking wait that follows is not held up by a child that
    // ignores SIGTERM.
    signal_group(SIGKILL);
    int raw = 0;
    // Retries when a signal interrupts the wait; otherwise the child could be left a zombie.
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = status_of(raw);
  }
  pid_ = -1;
  // The folder is removed only after the child was reaped, since the child writes its logs there.
  if (!owned_directory_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(owned_directory_, ec);
    owned_directory_.clear();
  }
}

const std::filesystem::path& ServiceProcess::output_path(Stream stream) const {
  return stream == Stream::Stdout ? stdout_path_ : stderr_path_;
}

std::string ServiceProcess::output(Stream stream) const {
  std::ifstream in(output_path(stream), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> ServiceProcess::wait_for_line(std::string_view text,
                                                         std::chrono::milliseconds timeout,
                                                         Stream stream) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // For "one\nready" the first pass moves this to 4, so the next pass starts at "ready". It is
  // local, so each new call searches from the beginning and can find an old line.
  std::size_t searched = 0;  // complete lines before this offset hold no match
  for (;;) {
    // Read the liveness first: whatever the child wrote before it ended is then in the file.
    bool ended = status_.has_value() || !alive(pid_);
    std::string all = output(stream);
    for (std::size_t start = searched; start < all.size();) {
      auto end = all.find('\n', start);
      // A last line without its line end counts once the child has ended.
      if (end == std::string::npos && !ended) break;
      if (end == std::string::npos) end = all.size();
      std::string_view line(all.data() + start, end - start);
      if (line.find(text) != std::string_view::npos) return std::string(line);
      start = searched = end + 1;
    }
    // Tested after the search, so even a zero timeout looks through the output once.
    if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(poll_pause);
  }
}

bool ServiceProcess::running() {
  if (status_ || pid_ <= 0) return false;
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  // Reaping frees the pid for reuse, so the status is stored at once; from then on this method and
  // signal_group() leave the pid alone.
  if (r == pid_) status_ = status_of(raw);
  return !status_;
}

// The negated pid addresses the whole process group, so the child's own children get the signal
// too.
void ServiceProcess::signal_group(int signal) const {
  // Only while the child is not reaped: until then its pid cannot name another group.
  if (pid_ > 0 && !status_) ::kill(-pid_, signal);
}

// Returns without waiting; wait_exit() tells whether the child obeyed.
void ServiceProcess::stop() {
  signal_group(SIGTERM);
}

void ServiceProcess::kill() {
  signal_group(SIGKILL);
}

// Gives nothing if the child is still running at the deadline and does not kill it, so the caller
// may wait again.
std::optional<ExitStatus> ServiceProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(poll_pause);
  }
  return status_;
}

}  // namespace korbal::testing
