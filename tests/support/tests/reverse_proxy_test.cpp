// The nginx reverse proxy that the transport's tests and the benches put before the simulated
// chain: what it sends is what providers' proxies send.

#include "korbal_test/reverse_proxy.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "korbal_simulated_chain/simulated_chain.hpp"
#include "korbal_test/http_post.hpp"
#include "korbal_test/raw_http_client.hpp"

namespace korbal::testing {
namespace {

using namespace std::chrono_literals;

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
}

// gzip: made by the proxy on the fly, so no Content-Length, over HTTP/1.1 (chunked) and HTTP/2
// alike; plain: the chain's own reply and its length, uncompressed though gzip is accepted.
TEST(ReverseProxy, CompressesOnTheFlyWithoutALengthOrPassesTheReplyAsItIs) {
  SimulatedChainOptions o;
  o.pregenerated = 2;
  o.transactions = 300;
  SimulatedChain chain(o);
  const auto request = get_block_body(o.first_slot + 1);
  const auto direct = http_post(chain.url(), request);
  ASSERT_EQ(direct.error, "");
  for (bool gzip : {true, false}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    auto proxy = ReverseProxy::start(chain.url(), {.send_timeout = 5s, .gzip = gzip});
    ASSERT_TRUE(proxy) << proxy.error().debug();
    for (bool http2 : {false, true}) {
      SCOPED_TRACE(http2 ? "HTTP/2 over TLS" : "HTTP/1.1");
      HttpPostOptions options;
      options.accept_encoding = "gzip";
      options.http2 = http2;
      options.ca_file = proxy->ca_file();
      const auto reply = http_post(http2 ? proxy->https_url() : proxy->url(), request, options);
      ASSERT_EQ(reply.error, "");
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.http_version, http2 ? 2 : 11);
      EXPECT_TRUE(reply.body == direct.body);
      if (gzip) {
        EXPECT_EQ(reply.header("content-encoding"), "gzip");
        EXPECT_FALSE(reply.header("content-length"));
        EXPECT_EQ(reply.header("transfer-encoding"),
                  http2 ? std::nullopt : std::optional<std::string>("chunked"));
      } else {
        EXPECT_FALSE(reply.header("content-encoding"));
        EXPECT_EQ(reply.header("content-length"), std::to_string(direct.body.size()));
      }
    }
  }
}

// The proxy takes the whole reply from the chain (into its buffers) and drops a client that takes
// nothing for its send timeout.
TEST(ReverseProxy, DropsAClientThatTakesNothingForTheSendTimeout) {
  SimulatedChainOptions o;
  o.pregenerated = 1;
  o.transactions = 3000;  // about 9.5 MB
  o.send_timeout = 1s;
  SimulatedChain chain(o);
  auto proxy = ReverseProxy::start(chain.url(), {.send_timeout = 1s, .gzip = false});
  ASSERT_TRUE(proxy) << proxy.error().debug();
  RawHttpClient stalled(port_of(proxy->url()), get_block_body(o.first_slot), 64 << 10);
  ASSERT_TRUE(stalled.connected());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (proxy->timed_out_clients() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(proxy->timed_out_clients(), 1u);
  EXPECT_TRUE(stalled.read_until_closed(10s));
  EXPECT_LT(stalled.received() + 1'000'000, chain.served_bytes().at("getBlock").wire) << "cut off";
  EXPECT_EQ(chain.dropped_clients(), 0u) << "the chain's reply went whole to the proxy";
}

}  // namespace
}  // namespace korbal::testing
