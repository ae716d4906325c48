// One reply of a broken or hostile endpoint, received and read the way the service does, in a process
// of its own: prints what the call came to, its time and the process's peak resident memory.
//
//   korbal_hostile_reply_probe PROBE
//
// PROBE is one of
//   program-accounts-zstd   getProgramAccounts: 24 accounts of base64+zstd data, each 64 MiB of
//                           zeros once decompressed (a 70 KB reply)
//   encoded-body            getSlot: a zstd content-encoded body of 34 KB that decodes to 1 GiB
//   endless-block           getBlock: a chunked body that never ends
//   pathological-block      getBlock: a 30 MB result of empty arrays, [[],[],...]
//   pathological-blocks-4   the same, four calls at once
//   base58-account          the decoding of one account whose data is 150,000 base58 characters
//
// bench/hostile_probes runs them all and prints one line each.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include "korbal_base/runtime.hpp"
#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_rpc_client/nonblocking/rpc_client.hpp"
#include "korbal_sdk/base64.hpp"
#include "korbal_sdk/json/read.hpp"
#include "korbal_test/ports.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using korbal::testing::FakeChain;
using korbal::testing::Reply;
using korbal_rpc_client::nonblocking::RpcClient;
using Clock = std::chrono::steady_clock;

std::size_t peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) / 1024;
}

// zstd frames of `size` zero bytes, streamed so that the input is never held whole.
std::string zstd_of_zeros(std::size_t size) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setPledgedSrcSize(cctx, size);
  std::vector<char> zeros(std::size_t{1} << 20, 0);
  std::vector<char> chunk(ZSTD_CStreamOutSize());
  std::string out;
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(zeros.size(), size - done);
    done += n;
    ZSTD_inBuffer in{zeros.data(), n, 0};
    const ZSTD_EndDirective mode = done == size ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
      out.append(chunk.data(), o.pos);
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
    }
  }
  ZSTD_freeCCtx(cctx);
  return out;
}

// zstd frames of a JSON-RPC reply whose result is a string of about `size` bytes.
std::string zstd_reply_of(std::size_t size) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::vector<char> chunk(ZSTD_CStreamOutSize());
  std::string out;
  auto feed = [&](std::string_view text, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{text.data(), text.size(), 0};
    for (;;) {
      ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
      out.append(chunk.data(), o.pos);
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
    }
  };
  feed(R"({"jsonrpc":"2.0","result":")", ZSTD_e_continue);
  const std::string xs(std::size_t{1} << 20, 'x');
  for (std::size_t done = 0; done < size; done += xs.size()) feed(xs, ZSTD_e_continue);
  feed(R"(","id":0})", ZSTD_e_end);
  ZSTD_freeCCtx(cctx);
  return out;
}

std::string key_text(unsigned char fill) {
  korbal::sdk::Pubkey key;
  key.bytes.fill(fill);
  return key.to_string();
}

template <class T>
T run(korbal::Runtime& runtime, asio::awaitable<T> call) {
  return asio::co_spawn(runtime.executor(), std::move(call), asio::use_future).get();
}

template <class Result>
std::string outcome(const Result& r) {
  if (r) return "accepted";
  std::string text = r.error().debug();
  if (text.size() > 160) text = text.substr(0, 160) + "...";
  return "refused: " + text;
}

// A server that answers every request with the headers of a chunked 200 reply and then chunks of
// '[' until the client hangs up.
class EndlessServer {
 public:
  EndlessServer() {
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessServer() {
    stop_ = true;
    listener_.shutdown();
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", listener_.port()); }

 private:
  void serve() {
    while (!stop_) {
      const int fd = listener_.accept();
      if (fd < 0) return;
      char buf[65536];
      (void)::recv(fd, buf, sizeof buf, 0);
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
      if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) {
        ::close(fd);
        continue;
      }
      const std::string payload(std::size_t{1} << 20, '[');
      const std::string chunk = fmt::format("{:x}\r\n", payload.size()) + payload + "\r\n";
      while (!stop_ && ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
      ::close(fd);
    }
  }
  korbal::testing::LoopbackListener listener_{16};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string pathological_reply() {
  std::string body = R"({"jsonrpc":"2.0","result":[)";
  const std::size_t count = (std::size_t{30} << 20) / 3;
  body.reserve(count * 3 + 64);
  for (std::size_t i = 0; i < count; ++i) body += i ? ",[]" : "[]";
  return body + R"(],"id":0})";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PROBE\n", argv[0]);
    return 2;
  }
  const std::string probe = argv[1];
  korbal::Runtime runtime;
  FakeChain chain;
  std::string result;
  std::size_t before_mib = 0;
  Clock::time_point start;
  auto begin = [&] {
    before_mib = peak_rss_mib();
    start = Clock::now();
  };

  if (probe == "program-accounts-zstd") {
    const std::string compressed = zstd_of_zeros(std::size_t{64} << 20);
    const std::string text = korbal::sdk::base64::encode(
        std::span(reinterpret_cast<const std::uint8_t*>(compressed.data()), compressed.size()));
    json::array accounts;
    for (unsigned char i = 0; i < 24; ++i)
      accounts.push_back(json::object{{"pubkey", key_text(i + 1)},
                                      {"account", json::object{{"lamports", 1},
                                                               {"data", json::array{text, "base64+zstd"}},
                                                               {"owner", key_text(200)},
                                                               {"executable", false},
                                                               {"rentEpoch", 0},
                                                               {"space", std::size_t{64} << 20}}}});
    chain.set_default("getProgramAccounts", Reply::result(std::move(accounts)));
    RpcClient client(chain.url());
    korbal_rpc_client_api::RpcProgramAccountsConfig config;
    config.account_config.encoding = korbal::sdk::UiAccountEncoding::Base64;
    korbal::sdk::Pubkey program;
    program.bytes.fill(9);
    begin();
    result = outcome(run(runtime, client.get_program_accounts_in_place(program, config)));
  } else if (probe == "encoded-body") {
    chain.set_default(
        "getSlot", Reply::raw(zstd_reply_of(std::size_t{1} << 30)).with_header("Content-Encoding", "zstd"));
    RpcClient client(chain.url());
    begin();
    result = outcome(run(runtime, client.get_slot()));
  } else if (probe == "endless-block") {
    EndlessServer server;
    RpcClient client(server.url());
    begin();
    result = outcome(run(runtime, client.get_block_with_config(7, {})));
  } else if (probe == "pathological-block" || probe == "pathological-blocks-4") {
    chain.set_default("getBlock", Reply::raw(pathological_reply()));
    RpcClient client(chain.url());
    const std::size_t calls = probe == "pathological-block" ? 1 : 4;
    begin();
    std::vector<std::future<korbal_rpc_client::nonblocking::ClientResult<korbal::sdk::UiConfirmedBlock>>> all;
    for (std::size_t i = 0; i < calls; ++i)
      all.push_back(
          asio::co_spawn(runtime.executor(), client.get_block_with_config(7, {}), asio::use_future));
    for (auto& f : all) result = outcome(f.get());
  } else if (probe == "base58-account") {
    const std::string text(150'000, '2');
    const std::string account = R"({"lamports":1,"data":[")" + text + R"(","base58"],"owner":")" +
                                key_text(3) + R"(","executable":false,"rentEpoch":0})";
    auto doc = korbal::sdk::json::parse(account);
    auto read = korbal::sdk::json::read_as<korbal::sdk::UiAccount>(doc->root());
    begin();
    result = read->decode() ? "accepted" : "refused: does not decode";
  } else {
    std::fprintf(stderr, "unknown probe %s\n", probe.c_str());
    return 2;
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("%-22s %10.1f ms  peak RSS %6zu MiB (%zu MiB before the call)  %s\n", probe.c_str(), ms,
              peak_rss_mib(), before_mib, result.c_str());
  return 0;
}
