// The connection against real servers: TCP, a Unix socket, TLS with the server's name checked,
// AUTH with a password and with an ACL user, SELECT, and deadlines on a server that never answers.

#include "korbal_redis/connection.hpp"
#include "korbal_redis/script.hpp"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "korbal_test/ports.hpp"
#include "korbal_test/services.hpp"
#include "korbal_test/temp_dir.hpp"
#include "redis_server.hpp"
#include "run.hpp"

namespace korbal::redis {
namespace {

using namespace std::chrono_literals;
using testing::open;
using testing::run;
using testing::text_of;

TEST(RedisConnection, TcpCommandsRepliesAndErrorReplies) {
  auto c = open(korbal::testing::redis_url() + "9");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(text_of(run(**c, {"PING"})), "PONG");
  // SELECT from the URL's path.
  auto info = run(**c, {"CLIENT", "INFO"});
  EXPECT_NE(text_of(info).find(" db=9 "), std::string::npos) << text_of(info);
  EXPECT_EQ(text_of(run(**c, {"SET", "korbal:conn:k", std::string("a\0b\r\n", 5)})), "OK");
  auto got = run(**c, {"GET", "korbal:conn:k"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, Reply::Kind::String);
  EXPECT_EQ(got->text, std::string("a\0b\r\n", 5));
  EXPECT_EQ(run(**c, {"GET", "korbal:conn:missing"})->kind, Reply::Kind::Nil);
  // An error reply fails the command and leaves the connection usable.
  auto wrong = run(**c, {"HGETALL", "korbal:conn:k"});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().message().starts_with("WRONGTYPE")) << wrong.error().message();
  EXPECT_FALSE((*c)->broken());
  EXPECT_EQ(text_of(run(**c, {"DEL", "korbal:conn:k"})), "1");
}

std::vector<Result<Reply>> run_pipeline(Connection& c, std::vector<std::vector<std::string>> commands,
                                        Connection::Written written = {}) {
  auto call = [](Connection& c, std::vector<std::vector<std::string>> texts,
                 Connection::Written w) -> boost::asio::awaitable<std::vector<Result<Reply>>> {
    std::vector<std::vector<std::string_view>> views;
    for (const auto& words : texts) views.emplace_back(words.begin(), words.end());
    co_return co_await c.pipeline(views, std::move(w));
  };
  return korbal::testing::run_async(call(c, std::move(commands), std::move(written)));
}

TEST(RedisConnection, PipelinedCommandsKeepTheirOrderAndTheirOwnOutcomes) {
  auto c = open(korbal::testing::redis_url() + "9");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto replies = run_pipeline(**c, {{"DEL", "korbal:pipe:k"},
                                    {"SET", "korbal:pipe:k", "one"},
                                    {"HGETALL", "korbal:pipe:k"},
                                    {"APPEND", "korbal:pipe:k", "-two"},
                                    {"GET", "korbal:pipe:k"}});
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(text_of(replies[1]), "OK");
  ASSERT_FALSE(replies[2].has_value());
  EXPECT_TRUE(replies[2].error().message().starts_with("WRONGTYPE")) << replies[2].error().message();
  // The command after the error reply still ran, after the earlier ones.
  EXPECT_EQ(text_of(replies[4]), "one-two");
  EXPECT_FALSE((*c)->broken());
  EXPECT_TRUE(run_pipeline(**c, {}).empty());
  EXPECT_EQ(text_of(run(**c, {"DEL", "korbal:pipe:k"})), "1");
}

// A pipeline tells its caller how many of its commands went to the connection: all of them after
// a write that succeeded, whatever their replies say; nothing on a connection no longer usable,
// where none was sent. (A write that ends part-way: the mirror's tests, over a server that stops
// reading.)
TEST(RedisConnection, APipelineTellsHowManyOfItsCommandsWereWritten) {
  auto c = open(korbal::testing::redis_url() + "9", Timeouts{5000ms, 200ms});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  std::vector<std::size_t> told;
  auto tell = [&told](std::size_t n) { told.push_back(n); };
  auto replies = run_pipeline(
      **c, {{"SET", "korbal:pipe:w", "1"}, {"HGETALL", "korbal:pipe:w"}, {"DEL", "korbal:pipe:w"}}, tell);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_FALSE(replies[1].has_value()) << "WRONGTYPE";
  EXPECT_EQ(told, std::vector<std::size_t>{3});

  auto held = run(**c, {"BLPOP", "korbal-connection-test-never-filled", "5"});
  ASSERT_FALSE(held.has_value());
  ASSERT_TRUE((*c)->broken());
  told.clear();
  auto unsent = run_pipeline(**c, {{"PING"}}, tell);
  ASSERT_EQ(unsent.size(), 1u);
  EXPECT_FALSE(unsent[0].has_value());
  EXPECT_TRUE(told.empty());
}

TEST(RedisConnection, AScriptRunsByItsHashOnceTheServerHoldsIt) {
  auto c = open(korbal::testing::redis_url() + "9");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  const Script script("return 'korbal-script-test'");
  EXPECT_EQ(text_of(run(**c, {"SCRIPT", "LOAD", script.text()})), script.hash());
  EXPECT_EQ(text_of(run(**c, {"EVALSHA", script.hash(), "0"})), "korbal-script-test");
  const Script unknown("return 'korbal-script-test-never-loaded-" + std::to_string(::getpid()) + "'");
  auto missing = run(**c, {"EVALSHA", unknown.hash(), "0"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_noscript(missing.error())) << missing.error().message();
  EXPECT_FALSE(is_noscript(Error("ERR something else")));
}

TEST(RedisConnection, UnixSocket) {
  korbal::testing::TempDir dir;
  const std::string socket = (dir / "redis.sock").string();
  testing::RedisServer server(dir, 0, {"--unixsocket", socket, "--unixsocketperm", "700"}, 0, socket);
  ASSERT_TRUE(server.ready());
  for (const std::string& url : {"unix://" + socket + "?db=3", "redis+unix://" + socket + "?db=3"}) {
    SCOPED_TRACE(url);
    auto c = open(url);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(text_of(run(**c, {"PING"})), "PONG");
    EXPECT_NE(text_of(run(**c, {"CLIENT", "INFO"})).find(" db=3 "), std::string::npos);
  }
}

TEST(RedisConnection, PasswordAndAclUser) {
  korbal::testing::TempDir dir;
  auto port = testing::free_port();
  testing::RedisServer server(dir, port, {"--requirepass", "pw-0451"}, port);
  ASSERT_TRUE(server.ready());
  const std::string at = "@127.0.0.1:" + std::to_string(port);

  auto admin = open("redis://:pw-0451" + at + "/2");
  ASSERT_TRUE(admin.has_value()) << admin.error().message();
  EXPECT_EQ(text_of(run(**admin, {"ACL", "WHOAMI"})), "default");
  EXPECT_NE(text_of(run(**admin, {"CLIENT", "INFO"})).find(" db=2 "), std::string::npos);
  EXPECT_EQ(text_of(run(**admin, {"ACL", "SETUSER", "alice", "on", ">alice-0451", "~*", "&*", "+@all"})),
            "OK");

  auto alice = open("redis://alice:alice-0451" + at);
  ASSERT_TRUE(alice.has_value()) << alice.error().message();
  EXPECT_EQ(text_of(run(**alice, {"ACL", "WHOAMI"})), "alice");

  for (const std::string& url : {"redis://:wrong-0451" + at, "redis://alice:wrong-0451" + at,
                                 "redis://127.0.0.1:" + std::to_string(port)}) {
    SCOPED_TRACE(url);
    auto refused = open(url);
    if (refused) {
      // Without a password the server only refuses commands.
      EXPECT_TRUE(text_of(run(**refused, {"PING"})).starts_with("error: NOAUTH"))
          << text_of(run(**refused, {"PING"}));
      continue;
    }
    const auto& message = refused.error().message();
    EXPECT_TRUE(
        message.starts_with("authentication with 127.0.0.1:" + std::to_string(port) + " failed: WRONGPASS"))
        << message;
    EXPECT_EQ(message.find("0451"), std::string::npos) << message;
  }
}

TEST(RedisConnection, TlsChecksTheServerName) {
  korbal::testing::TempDir dir;
  ASSERT_TRUE(testing::make_test_certs(dir.path()));
  auto port = testing::free_port();
  testing::RedisServer server(dir, 0,
                              {"--tls-port", std::to_string(port), "--tls-cert-file",
                               (dir / "server.crt").string(), "--tls-key-file", (dir / "server.key").string(),
                               "--tls-ca-cert-file", (dir / "ca.crt").string(), "--tls-auth-clients", "no"},
                              port);
  ASSERT_TRUE(server.ready());
  const std::string p = std::to_string(port);

  // Not trusted yet: the platform's roots do not hold the test CA.
  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = open("rediss://localhost:" + p);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().message().starts_with("TLS handshake failed with localhost:" + p))
      << untrusted.error().message();

  ::setenv("SSL_CERT_FILE", (dir / "ca.crt").c_str(), 1);
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto c = open("rediss://" + host + ":" + p + "/1");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(text_of(run(**c, {"PING"})), "PONG");
    EXPECT_NE(text_of(run(**c, {"CLIENT", "INFO"})).find(" db=1 "), std::string::npos);
  }
  // The same server under a name its certificate does not carry.
  auto wrong_name = open("rediss://127.0.0.2:" + p);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_TRUE(wrong_name.error().message().starts_with("TLS handshake failed with 127.0.0.2:" + p))
      << wrong_name.error().message();
}

// A server that accepts connections (through its backlog) and never answers.
struct SilentServer {
  korbal::testing::SilentListener listener{16};
  std::string url(const std::string& userinfo = "") const {
    return "redis://" + userinfo + listener.address();
  }
};

TEST(RedisConnection, DeadlinesOnAServerThatNeverAnswers) {
  SilentServer silent;
  const Timeouts quick{200ms, 200ms};
  // Neither the PING of an open without a password nor AUTH is answered: the connect deadline
  // ends the attempt; the password stays out of it.
  for (const std::string userinfo : {"", ":pw-0451@"}) {
    SCOPED_TRACE(userinfo);
    auto silenced = open(silent.url(userinfo), quick);
    ASSERT_FALSE(silenced.has_value());
    EXPECT_TRUE(silenced.error().message().starts_with("connecting timed out after 200 ms"))
        << silenced.error().message();
    EXPECT_EQ(silenced.error().message().find("0451"), std::string::npos);
  }

  // A command the server holds past its deadline fails it, and the connection is broken.
  auto c = open(korbal::testing::redis_url(), quick);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto held = run(**c, {"BLPOP", "korbal-connection-test-never-filled", "5"});
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(held.error().message().starts_with("BLPOP timed out after 200 ms")) << held.error().message();
  EXPECT_TRUE((*c)->broken());

  auto refused = open("redis://127.0.0.1:" + std::to_string(testing::free_port()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("could not connect to 127.0.0.1:"))
      << refused.error().message();
}

// Opening ends at its deadline however the server stalls it: a connect that is never answered, a
// TLS handshake that is never answered.
TEST(RedisConnection, OpeningEndsAtItsDeadlineWhereverItStalls) {
  korbal::testing::FullListener full;
  SilentServer silent;
  const struct {
    const char* name;
    std::string url;
  } cases[] = {{"full accept queue", "redis://" + full.address()},
               {"silent TLS server", "rediss://" + silent.listener.address()}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto started = std::chrono::steady_clock::now();
    auto c = open(tc.url, Timeouts{300ms, 300ms});
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().message().starts_with("connecting timed out after 300 ms")) << c.error().message();
    // Far below the kernel's own connect retries (over a minute) or a wait for ever.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
}

// One wait of the deadline serves many exchanges: quick commands that go on past the first one's
// deadline keep working, and a later command that the server holds is ended by its own deadline,
// not by the longer one of the open, whose wait is still pending then.
TEST(RedisConnection, EachExchangeHasItsOwnDeadline) {
  const Timeouts quick{5000ms, 200ms};
  auto c = open(korbal::testing::redis_url() + "9", quick);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  const auto first = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - first < 500ms) {
    ASSERT_EQ(text_of(run(**c, {"PING"})), "PONG");
    ::usleep(20'000);
  }
  EXPECT_FALSE((*c)->broken());
  // BLPOP with no timeout of its own: the server answers only when the list gets an element.
  const auto held = std::chrono::steady_clock::now();
  auto blocked = run(**c, {"BLPOP", "korbal:conn:never", "0"});
  const auto waited = std::chrono::steady_clock::now() - held;
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message().starts_with("BLPOP timed out after 200 ms"))
      << blocked.error().message();
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 2000ms);
  EXPECT_TRUE((*c)->broken());
}

}  // namespace
}  // namespace korbal::redis
