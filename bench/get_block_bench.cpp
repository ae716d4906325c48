// getBlock through the real RpcClient against a loopback HTTP server that answers every request at
// once with one pre-built reply (the generator's large block in its JSON-RPC envelope), at 1, 8 and
// 32 calls in flight, beside the `curl` program's fetch of the same body and the in-process read of
// the same bytes.
//
//   korbal_get_block_bench [--transactions=N] [--calls=N] [--threads=N] [--in-flight=A,B,...]
//                          [--coding=identity|gzip]
//
// With --coding=gzip the server sends the body gzip-compressed (compressed once) to a request that
// accepts it, as a provider does; run it once with each coding to see the two side by side.
//
// Prints ms per block (wall time over calls), blocks/s, MB/s of reply bodies and the process's
// minor page faults per block (fresh pages touched: memory not reused from block to block) for
// each level.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include "korbal_test/http_compression.hpp"
#include "korbal_test/ports.hpp"

#include "korbal_base/runtime.hpp"
#include "korbal_rpc_client/nonblocking/rpc_client.hpp"
#include "korbal_sdk/block_read.hpp"
#include "korbal_test_blocks/blocks.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The process's minor page faults so far (field 10 of /proc/self/stat).
long minor_faults() {
  FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return 0;
  char buf[1024] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string_view stat(buf, n);
  // The command name may hold spaces: count fields after its closing parenthesis (field 2).
  std::size_t p = stat.rfind(')');
  if (p == std::string_view::npos) return 0;
  int field = 2;
  while (field < 10 && (p = stat.find(' ', p + 1)) != std::string_view::npos) ++field;
  return p == std::string_view::npos ? 0 : std::strtol(buf + p + 1, nullptr, 10);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A keep-alive HTTP/1.1 server on 127.0.0.1 answering every request with `reply`; one thread per
// connection, so the server is never the limit of the client under test.
class BlockServer {
 public:
  explicit BlockServer(std::string body, bool gzip = false) : body_(std::move(body)) {
    head_ = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                        body_.size());
    if (gzip) {
      gzip_body_ = korbal::testing::compress(korbal::testing::HttpCoding::Gzip, body_);
      gzip_head_ = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: "
          "{}\r\n\r\n",
          gzip_body_.size());
    }
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~BlockServer() {
    stopping_ = true;
    listener_.shutdown();
    acceptor_.join();
    for (auto& t : connections_) t.detach();  // each ends when its client closes
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}/", listener_.port()); }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = listener_.accept();
      if (fd < 0) return;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads each request (headers and a Content-Length body) and writes the reply in one go.
  void serve(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in;
    char buf[65536];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return done(fd);
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t length = 0;
      bool gzip = false;
      for (std::size_t p = 0; p < end;) {
        std::size_t eol = in.find("\r\n", p);
        std::string_view line(in.data() + p, eol - p);
        if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0)
          length = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
        if (line.size() > 16 && strncasecmp(line.data(), "accept-encoding:", 16) == 0)
          gzip = korbal::testing::accepted_coding(line.substr(16)) == korbal::testing::HttpCoding::Gzip;
        p = eol + 2;
      }
      gzip = gzip && !gzip_body_.empty();
      std::string& head = gzip ? gzip_head_ : head_;
      std::string& body = gzip ? gzip_body_ : body_;
      while (in.size() < end + 4 + length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return done(fd);
        in.append(buf, static_cast<std::size_t>(n));
      }
      in.erase(0, end + 4 + length);
      iovec parts[2] = {{head.data(), head.size()}, {body.data(), body.size()}};
      std::size_t left = head.size() + body.size();
      int first = 0;
      while (left > 0) {
        ssize_t n = ::writev(fd, parts + first, 2 - first);
        if (n <= 0) return done(fd);
        left -= static_cast<std::size_t>(n);
        auto used = static_cast<std::size_t>(n);
        while (first < 2 && used >= parts[first].iov_len) used -= parts[first++].iov_len;
        if (first < 2) {
          parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + used;
          parts[first].iov_len -= used;
        }
      }
    }
  }
  void done(int fd) { ::close(fd); }

  std::string body_;
  std::string head_;
  std::string gzip_body_;  // empty: never compressed
  std::string gzip_head_;
  korbal::testing::LoopbackListener listener_{128};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

// Median `curl` fetch time of the reply (ms), from its own time_total.
double curl_fetch_ms(const std::string& url, int runs) {
  std::vector<double> times;
  const std::string command = fmt::format(
      "curl -s -o /dev/null -w '%{{time_total}}' -H 'Content-Type: application/json' "
      "--data '{{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"getBlock\",\"params\":[1]}}' {}",
      url);
  for (int i = 0; i < runs; ++i) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return 0;
    char out[64] = {};
    std::size_t n = std::fread(out, 1, sizeof out - 1, p);
    ::pclose(p);
    out[n] = 0;
    times.push_back(std::strtod(out, nullptr) * 1000);
  }
  return median(std::move(times));
}

// The in-process read of the reply alone (ms): the result text to UiConfirmedBlock and its release.
double read_ms(const std::string& body, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    {
      auto doc = korbal::sdk::json::parse(body);
      auto block = korbal::sdk::read_block_tree(korbal::sdk::json::Node(doc->raw().as_object().at("result")));
      if (!block) std::abort();
    }
    times.push_back(ms_since(start));
  }
  return median(std::move(times));
}

// The fast block reader on the result text alone (ms), read in place from a padded buffer.
double fast_read_ms(const std::string& body, int runs) {
  const std::size_t begin = body.find("\"result\":") + 9;
  const std::size_t end = body.rfind(",\"id\"");
  std::string result;
  korbal::sdk::reserve_block_padding(result, end - begin);
  result.assign(body, begin, end - begin);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    {
      auto block = korbal::sdk::read_block(result);
      if (!block) std::abort();
    }
    times.push_back(ms_since(start));
  }
  return median(std::move(times));
}

korbal_rpc_client_api::RpcBlockConfig block_config() {
  korbal_rpc_client_api::RpcBlockConfig config;
  config.encoding = korbal::sdk::UiTransactionEncoding::JsonParsed;
  config.transaction_details = korbal::sdk::TransactionDetails::Full;
  config.rewards = true;
  config.max_supported_transaction_version = 0;
  return config;
}

asio::awaitable<void> worker(const korbal_rpc_client::nonblocking::RpcClient& client, std::atomic<int>& next,
                             int calls, std::atomic<int>& failures) {
  for (;;) {
    const int i = next.fetch_add(1);
    if (i >= calls) co_return;
    auto block = co_await client.get_block_with_config(static_cast<std::uint64_t>(i), block_config());
    if (!block) {
      if (failures.fetch_add(1) == 0)
        std::fprintf(stderr, "getBlock failed: %s\n", block.error().text().c_str());
    }
  }
}

asio::awaitable<void> run_level(const korbal_rpc_client::nonblocking::RpcClient& client, int in_flight,
                                int calls, std::atomic<int>& failures) {
  std::atomic<int> next{0};
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::future<void>> done;
  for (int w = 0; w < in_flight; ++w)
    done.push_back(asio::co_spawn(executor, worker(client, next, calls, failures), asio::use_future));
  // Waiting on the futures from the runtime would block a worker thread: poll instead.
  for (auto& f : done) {
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      asio::steady_timer timer(executor, std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    f.get();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t transactions = 5000;
  int calls = 0;
  unsigned threads = 8;
  std::vector<int> levels = {1, 8, 32};
  bool gzip = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--transactions="))
      transactions = std::strtoull(argv[i] + 15, nullptr, 10);
    else if (a.starts_with("--calls="))
      calls = std::atoi(argv[i] + 8);
    else if (a == "--coding=gzip" || a == "--coding=identity")
      gzip = a == "--coding=gzip";
    else if (a.starts_with("--threads="))
      threads = static_cast<unsigned>(std::atoi(argv[i] + 10));
    else if (a.starts_with("--in-flight=")) {
      levels.clear();
      for (std::string_view list = a.substr(12); !list.empty();) {
        const auto comma = list.find(',');
        const int n = std::atoi(std::string(list.substr(0, comma)).c_str());
        if (n > 0) levels.push_back(n);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    } else {
      std::fprintf(stderr,
                   "usage: %s [--transactions=N] [--calls=N] [--threads=N] [--in-flight=A,B,...] "
                   "[--coding=identity|gzip]\n",
                   argv[0]);
      return 2;
    }
  }

  korbal::testing::LargeBlockOptions options;
  options.transactions = transactions;
  options.rpc_envelope = true;
  const std::string body = korbal::testing::make_large_block_json(options);
  const double mb = static_cast<double>(body.size()) / 1e6;
  BlockServer server(body, gzip);

  fmt::print("getBlock of a {}-transaction block, {:.1f} MB, {} runtime threads, {}\n", transactions, mb,
             threads, gzip ? "gzip" : "identity");
  const double curl_ms = curl_fetch_ms(server.url(), 9);
  const double read = read_ms(body, 5);
  fmt::print("curl fetch            {:8.1f} ms\n", curl_ms);
  fmt::print("parse + typed read    {:8.1f} ms (tree reader, in process)\n", read);
  const double fast = fast_read_ms(body, 5);
  fmt::print("fast block read       {:8.1f} ms (result text to block and its release)\n", fast);
  fmt::print("curl + fast read      {:8.1f} ms\n\n", curl_ms + fast);

  korbal::Runtime runtime(threads);
  korbal_rpc_client::nonblocking::RpcClient client(server.url());
  fmt::print("{:>9} | {:>12} | {:>9} | {:>7} | {:>12}\n", "in flight", "ms per block", "blocks/s", "MB/s",
             "faults/block");
  for (int in_flight : levels) {
    const int n = calls > 0 ? calls : std::max(16, in_flight * 6);
    std::atomic<int> failures{0};
    // One warm-up round opens the connections.
    asio::co_spawn(runtime.executor(), run_level(client, in_flight, in_flight, failures), asio::use_future)
        .get();
    const long faults_before = minor_faults();
    auto start = Clock::now();
    asio::co_spawn(runtime.executor(), run_level(client, in_flight, n, failures), asio::use_future).get();
    const double wall = ms_since(start);
    const double faults = static_cast<double>(minor_faults() - faults_before) / n;
    if (failures.load() > 0) fmt::print("({} calls failed)\n", failures.load());
    fmt::print("{:>9} | {:>12.1f} | {:>9.1f} | {:>7.0f} | {:>12.0f}\n", in_flight, wall / n,
               n * 1000.0 / wall, n * mb * 1000.0 / wall, faults);
  }
  runtime.shutdown();
  return 0;
}
