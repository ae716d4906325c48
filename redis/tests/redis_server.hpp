#pragma once
// A redis-server of a test's own, for settings the shared test server does not have (TLS, a Unix
// socket, passwords and ACL users). It runs on a free loopback port with its files in a temporary
// folder, and is stopped when the object goes away.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include "korbal_test/ports.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "korbal_test/temp_dir.hpp"

namespace korbal::redis::testing {

// A loopback port that nobody listened on a moment ago.
inline std::uint16_t free_port() {
  return korbal::testing::free_loopback_port();
}

inline bool can_connect_tcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline bool can_connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class RedisServer {
 public:
  // `port` is the plain port (0 for none); `args` are further settings. Waits until the server
  // accepts connections on `ready_port` or `ready_socket`, at most 10 s.
  RedisServer(const korbal::testing::TempDir& dir, std::uint16_t port, std::vector<std::string> args,
              std::uint16_t ready_port, std::string ready_socket = {}) {
    std::vector<std::string> argv{"redis-server",
                                  "--bind",
                                  "127.0.0.1 127.0.0.2",
                                  "--port",
                                  std::to_string(port),
                                  "--dir",
                                  dir.path().string(),
                                  "--save",
                                  "",
                                  "--appendonly",
                                  "no",
                                  "--logfile",
                                  (dir / "redis.log").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execvp("redis-server", raw.data());
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready_socket.empty() ? can_connect_tcp(ready_port) : can_connect_unix(ready_socket)) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~RedisServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A test CA and a server certificate for DNS:localhost and IP:127.0.0.1, made with openssl in `dir`:
// ca.crt, server.crt, server.key. False when openssl failed.
inline bool make_test_certs(const std::filesystem::path& dir) {
  std::ofstream(dir / "san.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  const std::string d = dir.string();
  const std::string script =
      "cd '" + d +
      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=korbal-test-ca -keyout ca.key -out ca.crt >openssl.log 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
      "-keyout server.key -out server.csr >>openssl.log 2>&1 && "
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 "
      "-extfile san.ext -out server.crt >>openssl.log 2>&1";
  return std::system(script.c_str()) == 0;
}

}  // namespace korbal::redis::testing
