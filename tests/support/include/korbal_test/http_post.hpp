#pragma once
// One HTTP POST with libcurl, for the tests of the test servers themselves: what came back, with
// its headers and its body (decoded when an Accept-Encoding is given, as curl decodes it).
//
//   auto reply = korbal::testing::http_post(url, R"({"jsonrpc":"2.0","id":1,"method":"getSlot"})",
//                                           {.accept_encoding = "gzip"});
//   EXPECT_EQ(reply.header("content-encoding"), "gzip");

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korbal::testing {

struct HttpPostOptions {
  std::string accept_encoding;    // sent and decoded when not empty
  std::filesystem::path ca_file;  // for https:// URLs
  bool http2 = false;             // HTTP/2 over TLS (https:// URLs)
  std::chrono::milliseconds timeout{60'000};
};

struct HttpReply {
  std::string error;  // curl's, empty when the exchange completed
  long status = 0;
  long http_version = 0;                       // 11 or 2
  std::map<std::string, std::string> headers;  // names in lower case, of the last response
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

// The body of a getBlock request for `slot` (parsed JSON, every transaction version).
std::string get_block_body(std::uint64_t slot);

HttpReply http_post(const std::string& url, const std::string& body, const HttpPostOptions& options = {});

}  // namespace korbal::testing
