// The test servers answer on the URLs handed to the integration tests.

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <boost/url/parse.hpp>

#include "korbal_test/services.hpp"

namespace {

// Connects to the URL's host and port, sends `hello` and returns the first bytes of the answer.
std::string first_answer(const std::string& url, const std::string& hello) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "<bad url>";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(std::string(parsed->host()).c_str(), std::string(parsed->port()).c_str(), &hints,
                    &found) != 0)
    return "<unresolved>";
  int fd = ::socket(found->ai_family, SOCK_STREAM, 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string answer = "<no connection>";
  if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0 &&
      ::send(fd, hello.data(), hello.size(), 0) == static_cast<ssize_t>(hello.size())) {
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    answer = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "<no answer>";
  }
  ::close(fd);
  ::freeaddrinfo(found);
  return answer;
}

TEST(TestServices, RedisAnswersPing) {
  auto url = korbal::testing::redis_url();
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(first_answer(url, "PING\r\n").substr(0, 7), "+PONG\r\n");
}

TEST(TestServices, BrokerStartsAnAmqpConnection) {
  auto url = korbal::testing::amqp_url();
  ASSERT_FALSE(url.empty());
  // A broker answers the protocol header with a method frame (type 1) on channel 0.
  auto answer = first_answer(url, std::string("AMQP\0\0\x09\x01", 8));
  ASSERT_GE(answer.size(), 3u) << answer;
  EXPECT_EQ(answer[0], 1);
  EXPECT_EQ(answer[1], 0);
  EXPECT_EQ(answer[2], 0);
}

}  // namespace
