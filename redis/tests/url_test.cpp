// Reading Redis URLs; no error text shows the password.

#include "korbal_redis/url.hpp"

#include <gtest/gtest.h>

namespace korbal::redis {
namespace {

TEST(RedisUrl, ReadsEveryForm) {
  struct Case {
    const char* url;
    Transport transport;
    // Host and port for Tcp and Tls, the socket path for Unix.
    const char* address;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::int64_t db;
  };
  // A missing port reads as 6379 and a missing database as 0. Credentials are percent-decoded, so
  // "s%40cret" gives "s@cret", and an absent user or password stays nullopt. The database is the
  // path for TCP and TLS but the "db" query key for sockets, where the path names the socket.
  const Case cases[] = {
      {"redis://127.0.0.1:6380/", Transport::Tcp, "127.0.0.1:6380", {}, {}, 0},
      {"redis://localhost", Transport::Tcp, "localhost:6379", {}, {}, 0},
      {"redis://:s%40cret@h:1/3", Transport::Tcp, "h:1", {}, "s@cret", 3},
      {"redis://alice:pw@h/15", Transport::Tcp, "h:6379", "alice", "pw", 15},
      {"redis://alice@h", Transport::Tcp, "h:6379", "alice", {}, 0},
      {"rediss://cache.example:6390/2", Transport::Tls, "cache.example:6390", {}, {}, 2},
      {"redis://[::1]:7000", Transport::Tcp, "[::1]:7000", {}, {}, 0},
      {"unix:///run/redis.sock", Transport::Unix, "/run/redis.sock", {}, {}, 0},
      {"unix:///run/redis.sock?db=4", Transport::Unix, "/run/redis.sock", {}, {}, 4},
      {"redis+unix:///tmp/r.sock?db=1", Transport::Unix, "/tmp/r.sock", {}, {}, 1},
      {"redis+unix://:pw@/tmp/r.sock", Transport::Unix, "/tmp/r.sock", {}, "pw", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto info = parse_url(tc.url);
    // The message is streamed only on failure, when error() may be called; the assertion also ends
    // the test before info is dereferenced below.
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->transport, tc.transport);
    EXPECT_EQ(info->address(), tc.address);
    EXPECT_EQ(info->username, tc.user);
    EXPECT_EQ(info->password, tc.password);
    EXPECT_EQ(info->database, tc.db);
  }
}

TEST(RedisUrl, RejectsBadUrlsWithoutShowingTheSecret) {
  // Port 0 and 99999 lie outside 1 to 65535. In "db=hunter2" the marker is the database value
  // itself, so an error quoting the rejected value would fail too.
  const char* bad[] = {
      "not a url",
      "http://:hunter2@h:1",
      "redis://:hunter2@h:0",
      "redis://:hunter2@h:99999",
      "redis://:hunter2@h/x",
      "redis://:hunter2@h/-1",
      "unix://:hunter2@?db=1",
      "unix:///s?db=hunter2",
      "redis://:hunter2@",
  };
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    auto info = parse_url(url);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message().find("hunter2"), std::string::npos) << info.error().message();
    EXPECT_TRUE(info.error().message().starts_with("invalid Redis URL")) << info.error().message();
  }
}

}  // namespace
}  // namespace korbal::redis
