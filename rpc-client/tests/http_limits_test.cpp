// Reply bodies are capped, and no content encoding is asked for, so a hostile or broken endpoint
// can make the service neither receive nor hold more than the cap.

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

TEST(HttpBodyLimit, NoContentEncodingIsAskedForAndAnEncodedBodyIsRefusedUnread) {
  // No encoding is asked for, so the limit counts the bytes received: a small compressed body
  // cannot decode to many times the limit.
  FakeChain chain;
  auto sender = HttpSender::new_with_timeout(chain.url(), std::chrono::seconds(10), 4096);
  chain.push("getSlot", Reply::raw(reply_of_size(100)).with_header("Content-Encoding", "identity"));
  EXPECT_TRUE(run_async(sender.send(RpcMethod::GetSlot, nullptr)).has_value());
  for (const char* encoding : {"zstd", "gzip", "br", "deflate"}) {
    chain.push("getSlot",
               Reply::raw(zstd_compressed(reply_of_size(1 << 20))).with_header("Content-Encoding", encoding));
    auto r = run_async(sender.send(RpcMethod::GetSlot, nullptr));
    ASSERT_FALSE(r.has_value()) << encoding;
    EXPECT_EQ(r.error().into_error().debug(),
              std::string("error decoding response body: the reply body is content-encoded (") + encoding +
                  "), which was not asked for")
        << encoding;
  }
  for (const auto& request : chain.requests()) EXPECT_FALSE(request.header("Accept-Encoding").has_value());
}

}  // namespace
}  // namespace korbal_rpc_client
