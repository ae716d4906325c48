#include "korbal_base/url.hpp"

#include <gtest/gtest.h>

namespace korbal {
namespace {

TEST(RedactUrl, KeepsSchemeHostAndPortOnly) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://rpc.example.net/v1/SECRETKEY?api-key=abc", "https://rpc.example.net"},
      {"amqp://user:pass@broker.local:5672/%2f", "amqp://broker.local:5672"},
      {"redis://:secret@127.0.0.1:6379/0", "redis://127.0.0.1:6379"},
      {"http://[::1]:8899", "http://[::1]:8899"},
      {"not a url", "<invalid url>"},
      {"", "<invalid url>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace korbal
