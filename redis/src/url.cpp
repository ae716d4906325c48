/*
 * Turns a Redis URL into connection settings and formats their address for messages. The scheme is
 * read first because it decides the rest: a Unix URL gives the socket in its path and the database
 * in `db`, the others give host, port and a database path. Parts left out keep the defaults of
 * `ConnectionInfo`. Error texts are fixed and never quote the URL, so its password stays out of
 * them.
 */
#include "korbal_redis/url.hpp"

#include <charconv>

#include <boost/url/parse.hpp>

namespace korbal::redis {

namespace {

// The whole text must be one number: "3x" stops early and is refused, as are "-1", an empty text
// and values beyond 64 bits.
Result<std::int64_t> parse_database(std::string_view text) {
  std::int64_t db = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), db);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || db < 0)
    return fail("invalid Redis URL: the database is not a non-negative number");
  return db;
}

}  // namespace

std::string ConnectionInfo::address() const {
  if (transport == Transport::Unix) return socket_path;
  // Puts back the brackets that `parse_url` strips: "::1" with port 6379 gives "[::1]:6379".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<ConnectionInfo> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail("invalid Redis URL: it does not parse as a URL");
  const auto& url = *parsed;
  ConnectionInfo info;
  const std::string scheme = url.scheme();
  if (scheme == "redis") {
    info.transport = Transport::Tcp;
  } else if (scheme == "rediss") {
    info.transport = Transport::Tls;
  } else if (scheme == "unix" || scheme == "redis+unix") {
    info.transport = Transport::Unix;
  } else {
    return fail("invalid Redis URL: the scheme is not redis, rediss, unix or redis+unix");
  }

  if (url.has_userinfo()) {
    std::string user = url.user();
    if (!user.empty()) info.username = std::move(user);
    if (url.has_password()) info.password = std::string(url.password());
  }

  if (info.transport == Transport::Unix) {
    info.socket_path = url.path();
    if (info.socket_path.empty()) return fail("invalid Redis URL: the socket path is missing");
    // Other parameters are ignored; of several `db` the last wins, though each must be valid. A
    // bare "?db" is refused as empty.
    for (auto param : url.params()) {
      if (param.key == "db") {
        auto db = parse_database(param.has_value ? std::string_view(param.value) : std::string_view());
        if (!db) return std::unexpected(db.error());
        info.database = *db;
      }
    }
    return info;
  }

  // Without the brackets of an IPv6 address.
  info.host = url.host_address();
  if (info.host.empty()) return fail("invalid Redis URL: the host is missing");
  if (url.has_port()) {
    auto port_text = url.port();
    // Wider than the 16-bit field, so 70000 is read whole and refused, not cut down.
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535)
      return fail("invalid Redis URL: the port is not a number from 1 to 65535");
    info.port = static_cast<std::uint16_t>(port);
  }
  std::string path = url.path();
  if (!path.empty() && path != "/") {
    // "/9" selects 9; "/9/" is refused.
    auto db = parse_database(std::string_view(path).substr(path.front() == '/' ? 1 : 0));
    if (!db) return std::unexpected(db.error());
    info.database = *db;
  }
  return info;
}

}  // namespace korbal::redis
