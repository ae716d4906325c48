#pragma once
// A private nginx reverse proxy in front of a test server, as providers put one before their
// nodes (scripts/test-services proxy): gzip made on the fly (chunked, no Content-Length) or
// replies passed uncompressed, replies buffered as nginx does by default, and a client whose
// socket takes nothing for the send timeout dropped. HTTP/1.1 on url(), HTTP/2 over TLS on
// https_url() (certificate signed by ca_file(), for localhost). Stopped when it goes.
//
//   auto proxy = korbal::testing::ReverseProxy::start(chain.url(), {.send_timeout = 2s});
//   ASSERT_TRUE(proxy) << proxy.error().debug();
//   RpcClient client(proxy->url());

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "korbal_base/error.hpp"

namespace korbal::testing {

struct ReverseProxyOptions {
  std::chrono::seconds send_timeout{60};  // nginx's default
  bool gzip = true;                       // false: replies pass uncompressed
};

class ReverseProxy {
 public:
  static Result<ReverseProxy> start(const std::string& upstream_url, ReverseProxyOptions options = {});

  ReverseProxy(ReverseProxy&&) noexcept;
  ReverseProxy& operator=(ReverseProxy&&) noexcept;
  ~ReverseProxy();

  const std::string& url() const;        // "http://127.0.0.1:PORT/"
  const std::string& https_url() const;  // "https://localhost:PORT/"
  std::filesystem::path ca_file() const;
  // The clients nginx dropped so far for its send timeout (from its error log).
  std::size_t timed_out_clients() const;

 private:
  struct State;
  explicit ReverseProxy(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korbal::testing
