/*
 * Runs a reverse proxy in front of a given upstream by calling the test-services script, and stops
 * it when the object goes away. start() creates a temporary folder, passes it to the script and
 * reads the http and https URLs from its output. State owns the folder and the URLs; moving a
 * ReverseProxy hands State over, so the accessors must not be called on a moved-from object.
 */
#include "korbal_test/reverse_proxy.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "korbal_test/temp_dir.hpp"

namespace korbal::testing {

namespace {

const std::filesystem::path test_services =
    std::filesystem::path(KORBAL_SOURCE_DIR) / "scripts/test-services";

// Runs a command; its output, and whether it succeeded.
std::pair<bool, std::string> output_of(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {false, "popen failed"};
  std::string out;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // A command succeeds only with exit status 0; on failure the output is still returned for the
  // error message.
  return {::pclose(pipe) == 0, out};
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  // A single quote cannot appear inside single quotes, so it closes them, adds an escaped quote
  // and opens them again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

struct ReverseProxy::State {
  TempDir dir;
  std::string url;
  std::string https_url;

  ~State() {
    // The URL is set only after a successful start, so a failed one runs no stop command. This
    // body runs before the members are destroyed, so the folder still exists for the script.
    if (!url.empty())
      (void)output_of(quoted(test_services.string()) + " stop " + quoted(dir.path().string()));
  }
};

Result<ReverseProxy> ReverseProxy::start(const std::string& upstream_url, ReverseProxyOptions options) {
  auto state = std::make_unique<State>();
  const std::string command = quoted(test_services.string()) + " proxy " +
                              quoted(state->dir.path().string()) + " " + quoted(upstream_url) + " " +
                              std::to_string(options.send_timeout.count()) +
                              (options.gzip ? " gzip" : " plain") + " 2>&1";
  // Stderr is merged into the output so that a failure shows the script's own message; on success
  // the first two words must be the URLs.
  auto [ok, out] = output_of(command);
  std::istringstream words(out);
  std::string http, https;
  words >> http >> https;
  if (!ok || !http.starts_with("http://") || !https.starts_with("https://"))
    return fail("The reverse proxy did not start: " + out);
  state->url = http;
  state->https_url = https;
  return ReverseProxy(std::move(state));
}

ReverseProxy::ReverseProxy(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The move operations and the destructor are defaulted here because they need the complete State.
ReverseProxy::ReverseProxy(ReverseProxy&&) noexcept = default;
ReverseProxy& ReverseProxy::operator=(ReverseProxy&&) noexcept = default;
ReverseProxy::~ReverseProxy() = default;

const std::string& ReverseProxy::url() const {
  return state_->url;
}

const std::string& ReverseProxy::https_url() const {
  return state_->https_url;
}

std::filesystem::path ReverseProxy::ca_file() const {
  return state_->dir.path() / "tls/ca.crt";
}

std::size_t ReverseProxy::timed_out_clients() const {
  // The log is read afresh on each call, so the count can be polled; a log that does not exist yet
  // gives 0.
  std::ifstream log(state_->dir.path() / "proxy-1/error.log");
  std::size_t n = 0;
  for (std::string line; std::getline(log, line);) n += line.find("client timed out") != std::string::npos;
  return n;
}

}  // namespace korbal::testing
