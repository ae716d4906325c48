#pragma once
// Where and how to reach a Redis server, read from its URL:
//   redis://[[user]:password@]host[:port][/db]     plain TCP (port 6379 by default)
//   rediss://[[user]:password@]host[:port][/db]    TLS, the server's name checked against its certificate
//   unix:///path/to/socket[?db=N]                  a Unix socket (also redis+unix://)
// The password never appears in `address()` or in an error text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korbal_base/error.hpp"

namespace korbal::redis {

enum class Transport : std::uint8_t { Tcp, Tls, Unix };

struct ConnectionInfo {
  Transport transport = Transport::Tcp;
  std::string host;           // TCP and TLS
  std::uint16_t port = 6379;  // TCP and TLS
  std::string socket_path;    // Unix
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::int64_t database = 0;

  // "host:port" or the socket path: what messages show of the server.
  std::string address() const;
};

Result<ConnectionInfo> parse_url(std::string_view url);

}  // namespace korbal::redis
