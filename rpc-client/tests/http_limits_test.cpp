// Reply bodies are capped after content decoding, so a hostile or broken endpoint cannot make the
// service hold more than the cap in memory.

#include <string>

#include <gtest/gtest.h>
#include <zstd.h>

#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_rpc_client/http_sender.hpp"
#include "korbal_test/async.hpp"

namespace korbal_rpc_client {
namespace {

using korbal::testing::FakeChain;
using korbal::testing::Reply;
using korbal::testing::run_async;
using korbal_rpc_client_api::HttpError;
using korbal_rpc_client_api::RpcMethod;
using korbal_rpc_client_api::client_error::ErrorKind;

// A JSON-RPC reply of exactly `size` bytes.
std::string reply_of_size(std::size_t size) {
  const std::string head = R"({"jsonrpc":"2.0","result":")", tail = R"(","id":0})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string zstd_compressed(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

TEST(HttpBodyLimit, ABodyPastTheLimitFailsTheCallAndNamesTheLimit) {
  constexpr std::size_t limit = 4096;
  FakeChain chain;
  auto sender = HttpSender::new_with_timeout(chain.url(), std::chrono::seconds(10), limit);
  struct Case {
    const char* name;
    Reply reply;
    bool fits;
  };
  Case cases[] = {
      {"exactly the limit", Reply::raw(reply_of_size(limit)), true},
      {"one byte more", Reply::raw(reply_of_size(limit + 1)), false},
      // Small on the wire, large once decoded: the limit applies to the decoded body.
      {"compressed past the limit",
       Reply::raw(zstd_compressed(reply_of_size(64 * limit))).with_header("Content-Encoding", "zstd"), false},
  };
  for (auto& c : cases) {
    chain.push("getSlot", std::move(c.reply));
    auto r = run_async(sender.send(RpcMethod::GetSlot, nullptr));
    if (c.fits) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().debug();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    const auto* http = std::get_if<ErrorKind::Http>(&r.error().kind.value);
    ASSERT_NE(http, nullptr) << c.name << ": " << r.error().debug();
    EXPECT_EQ(http->error.kind, HttpError::Kind::Decode) << c.name;
    EXPECT_NE(r.error().debug().find("larger than the limit of 4096 bytes"), std::string::npos)
        << c.name << ": " << r.error().debug();
  }
}

}  // namespace
}  // namespace korbal_rpc_client
