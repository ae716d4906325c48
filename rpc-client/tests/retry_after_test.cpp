/*
 * Runs rate_limit_pause over a table: plain decimal digits, with at most one leading plus sign,
 * give that many seconds while the number is below 120, and the other values, or no value, give a
 * pause of 500 ms.
 */
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "korbal_rpc_client/http_sender.hpp"

namespace korbal_rpc_client {
namespace {

using namespace std::chrono_literals;

TEST(RateLimitPause, FollowsTheRetryAfterRule) {
  struct Case {
    std::optional<std::string_view> value;
    std::chrono::milliseconds pause;
  };
  // 119 is the last number taken as given and 120 the first to fall back.
  const Case cases[] = {
      {std::nullopt, 500ms}, {"0", 0ms},       {"1", 1s},
      {"119", 119s},         {"+5", 5s},       {"007", 7s},
      {"120", 500ms},        {"3600", 500ms},  {"18446744073709551616", 500ms},  // does not fit 64 bits
      {" 5", 500ms},         {"5 ", 500ms},    {"-1", 500ms},
      {"5s", 500ms},         {"+", 500ms},     {"++5", 500ms},
      {"", 500ms},           {"1.5", 500ms},   {"Wed, 21 Oct 2015 07:28:00 GMT", 500ms},
      {"\t5", 500ms},        {"5\x80", 500ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rate_limit_pause(c.value), c.pause) << (c.value ? std::string(*c.value) : "<none>");
}

}  // namespace
}  // namespace korbal_rpc_client
