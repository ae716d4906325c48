#pragma once
// Loopback ports for tests: one that nobody listened on a moment ago, for a server the test
// starts or for a client that must find the port refused; the listener test servers are built
// on; and listeners that never answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace korbal::testing {

inline std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A listening socket on a free loopback port, the one every loopback test server is built on.
// Connections wait in its backlog until `accept` takes one. Closed when it goes.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 4096) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, backlog) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("a loopback listener");
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Whether a client has connected (a connection waits in the backlog).
  bool contacted() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // The next connection, waiting at most `timeout_ms` (-1: without a limit); -1 when none came
  // or once the listener is shut down.
  int accept(int timeout_ms = -1) const {
    pollfd p{fd_, POLLIN, 0};
    if (timeout_ms >= 0 && ::poll(&p, 1, timeout_ms) != 1) return -1;
    return ::accept(fd_, nullptr, nullptr);
  }
  // Ends an `accept` waiting without a limit on another thread, and every later one.
  void shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port whose connections wait in the listen backlog and are never accepted: a peer
// that hangs after the TCP handshake.
class SilentListener : public LoopbackListener {
 public:
  using LoopbackListener::LoopbackListener;
};

// A listener whose accept queue is full: every further connect's SYN is dropped, as for a host
// gone from the network. Closed when it goes.
class FullListener {
 public:
  FullListener() {
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(listener_.port());
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_[i] = fd;
    }
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  // "127.0.0.1:PORT".
  std::string address() const { return listener_.address(); }

 private:
  SilentListener listener_{0};
  int fillers_[4] = {-1, -1, -1, -1};
};

}  // namespace korbal::testing
