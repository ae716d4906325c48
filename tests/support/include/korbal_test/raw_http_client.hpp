#pragma once
// A client of a loopback HTTP server on a plain socket, for the tests of what a server does with
// a client that reads slowly or not at all: the request is written at once, the reply read when
// and as much as the test says.
//
//   RawHttpClient client(port, request_body, 64 << 10);  // a 64 KiB receive buffer
//   std::this_thread::sleep_for(2s);                     // reads nothing meanwhile
//   auto [bytes, closed] = client.read_until_closed();

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace korbal::testing {

class RawHttpClient {
 public:
  // Connects to 127.0.0.1:`port` (with a receive buffer of `receive_buffer` bytes when not 0,
  // which keeps the kernel from taking the reply off the server's hands) and POSTs `body` with
  // "Connection: close", so the server closes once its reply is whole.
  RawHttpClient(std::uint16_t port, const std::string& body, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string request =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    connected_ =
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~RawHttpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  bool connected() const { return connected_; }

  // Reads what has arrived, at most `most` bytes, waiting at most `timeout_ms` for the first
  // byte; false once the server has closed (or reset) the connection.
  bool read_some(int timeout_ms = 0, std::size_t most = SIZE_MAX) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return true;
    char buffer[64 << 10];
    for (std::size_t taken = 0; taken < most;) {
      ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, most - taken), MSG_DONTWAIT);
      if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      received_ += static_cast<std::size_t>(n);
      taken += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads until the server closes, at most `timeout_ms`; whether it closed.
  bool read_until_closed(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
      if (!read_some(100)) return true;
    return false;
  }
  // Bytes of the reply received so far (its header included).
  std::size_t received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::size_t received_ = 0;
};

}  // namespace korbal::testing
