// Reply bodies are capped, counted in decoded bytes when they come compressed, so a hostile or
// broken endpoint can make the service neither receive nor hold more than the cap.

#include <string>

#include <gtest/gtest.h>
#include <zstd.h>

#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_rpc_client/http_sender.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/http_compression.hpp"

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

// Each method has its cap: the small calls a few MiB, any other the sender's own limit.
TEST(HttpBodyLimit, TheSmallCallsHaveACapOfTheirOwn) {
  FakeChain chain;
  auto sender = HttpSender::new_with_timeout(chain.url(), std::chrono::seconds(10));
  const std::string over = reply_of_size(HttpSender::max_small_body_bytes + 1);
  const struct {
    RpcMethod method;
    const char* name;
    bool fits;
  } cases[] = {
      {RpcMethod::GetSlot, "getSlot", false},
      {RpcMethod::GetBlocksWithLimit, "getBlocksWithLimit", false},
      {RpcMethod::GetAccountInfo, "getAccountInfo", false},
      {RpcMethod::GetBalance, "getBalance", true},
  };
  for (const auto& c : cases) {
    chain.push(c.name, Reply::raw(over));
    auto r = run_async(sender.send(c.method, nullptr));
    EXPECT_EQ(r.has_value(), c.fits) << c.name;
    if (!c.fits && !r) {
      EXPECT_NE(r.error().debug().find("larger than the limit of 4194304 bytes"), std::string::npos)
          << c.name << ": " << r.error().debug();
    }
  }
}

// gzip and deflate are asked for and decoded as clients of the field read them (deflate with or
// without its zlib header, every gzip member); the limit holds for the decoded bytes, so a small
// compressed body that decodes past it (or says it does) fails, as does one whose framing lies or
// that is followed by anything else. Any other coding is refused unread.
TEST(HttpBodyLimit, TheCodingsAskedForAreDecodedWithinTheLimitAndAnyOtherIsRefused) {
  using korbal::testing::HttpCoding;
  constexpr std::size_t limit = 4096;
  FakeChain chain;
  chain.set_compression(false);  // the replies below name their own coding
  auto sender = HttpSender::new_with_timeout(chain.url(), std::chrono::seconds(10), limit);
  const std::string fits = reply_of_size(limit), over = reply_of_size(limit + 1);
  auto gzip = [](const std::string& text) { return korbal::testing::compress(HttpCoding::Gzip, text); };
  auto deflate = [](const std::string& text) { return korbal::testing::compress(HttpCoding::Deflate, text); };
  // A gzip body whose trailer says it decodes to 100 bytes.
  std::string lying = gzip(fits);
  lying.replace(lying.size() - 4, 4, std::string("\x64\0\0\0", 4));
  struct Case {
    const char* name;
    std::string body;
    const char* coding;
    const char* failure;  // null: the reply is read
  };
  const Case cases[] = {
      {"gzip at the limit", gzip(fits), "gzip", nullptr},
      {"deflate at the limit", deflate(fits), "deflate", nullptr},
      {"named in capitals", gzip(fits), "GZIP", nullptr},
      {"gzip one byte past it", gzip(over), "gzip", "larger than the limit of 4096 bytes once decoded"},
      {"deflate one byte past it", deflate(over), "deflate",
       "larger than the limit of 4096 bytes once decoded"},
      {"a bomb", gzip(std::string(1 << 20, ' ')), "gzip", "larger than the limit of 4096 bytes once decoded"},
      {"a trailer that lies", lying, "gzip", "does not decode as gzip"},
      {"raw deflate, without the zlib header", korbal::testing::deflate_piece(fits, true).data, "deflate",
       nullptr},
      {"two members", gzip(fits.substr(0, 1000)) + gzip(fits.substr(1000)), "gzip", nullptr},
      {"two members past the limit", gzip(fits) + gzip("x"), "gzip",
       "larger than the limit of 4096 bytes once decoded"},
      {"data after the stream", gzip(fits) + "garbage", "gzip", "data after the end of its gzip stream"},
      {"data after a deflate stream", deflate(fits) + "garbage", "deflate",
       "data after the end of its deflate stream"},
      {"cut short", deflate(fits).substr(0, 10), "deflate", "does not decode as deflate"},
      {"zstd", zstd_compressed(fits), "zstd",
       "the reply body is content-encoded (zstd), which was not asked for"},
      {"brotli", gzip(fits), "br", "the reply body is content-encoded (br), which was not asked for"},
      {"two codings", gzip(gzip(fits)), "gzip, gzip",
       "content-encoded (gzip, gzip), which was not asked for"},
  };
  for (const auto& c : cases) {
    chain.push("getSlot", Reply::raw(c.body).with_header("Content-Encoding", c.coding));
    auto r = run_async(sender.send(RpcMethod::GetSlot, nullptr));
    if (!c.failure) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().debug();
      EXPECT_EQ(r->as_string().size(), limit - 36) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    const auto* http = std::get_if<ErrorKind::Http>(&r.error().kind.value);
    ASSERT_NE(http, nullptr) << c.name << ": " << r.error().debug();
    EXPECT_EQ(http->error.kind, HttpError::Kind::Decode) << c.name;
    EXPECT_NE(r.error().debug().find(c.failure), std::string::npos) << c.name << ": " << r.error().debug();
  }
  for (const auto& request : chain.requests()) EXPECT_EQ(request.header("Accept-Encoding"), "gzip, deflate");
}

}  // namespace
}  // namespace korbal_rpc_client
