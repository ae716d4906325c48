// The memory of receiving and reading replies. Block after block, bodies and block storage reuse
// the pages of the blocks before them. A reply's headers and body are received inside libcurl's
// callbacks, in its C frames: an allocation that fails there must end that transfer with a clear
// error, never unwind through libcurl. The allocation functions of this test program (operator
// new, and the mappings of the pooled block buffers) can be made to fail large requests.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korbal_rpc_client/http_sender.hpp"
#include "korbal_rpc_client/nonblocking/rpc_client.hpp"
#include "korbal_sdk/block_memory.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/ports.hpp"
#include "korbal_test_blocks/blocks.hpp"

namespace {
// Requests of at least this many bytes fail while it is not zero.
std::atomic<std::size_t> g_fail_from{0};

// Null for a request that fails.
void* allocate(std::size_t n) noexcept {
  const std::size_t fail_from = g_fail_from.load(std::memory_order_relaxed);
  if (fail_from != 0 && n >= fail_from) return nullptr;
  return std::malloc(n ? n : 1);
}
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
// The nothrow forms are replaced as well: a sanitizer's own nothrow new does not call the one
// above, and what it allocates (simdjson's parsers, for one) would be freed by the delete below.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
// The pooled block buffers are mappings of their own; the C library's allocator maps through
// its own internal entry, which this does not replace. ThreadSanitizer's runtime maps through it
// too while it starts, before instrumented code can run: so it is not instrumented.
extern "C" [[gnu::no_sanitize("thread")]] void* mmap(void* address, std::size_t length, int protection,
                                                     int flags, int fd, off_t offset) {
  const std::size_t fail_from = g_fail_from.load(std::memory_order_relaxed);
  if (fail_from != 0 && length >= fail_from) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  const long mapped = ::syscall(SYS_mmap, address, length, protection, flags, fd, offset);
  return mapped < 0 && mapped > -4096 ? MAP_FAILED : reinterpret_cast<void*>(mapped);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace korbal_rpc_client {
namespace {

using korbal::testing::run_async;
using korbal_rpc_client_api::HttpError;
using korbal_rpc_client_api::RpcMethod;
using korbal_rpc_client_api::client_error::ErrorKind;

// An HTTP server on 127.0.0.1 answering each request with one reply built in advance, so that it
// allocates nothing while it serves; each connection is closed after its reply.
class FixedReplyServer {
 public:
  explicit FixedReplyServer(std::string reply) : reply_(std::move(reply)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FixedReplyServer() {
    listener_.shutdown();
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", listener_.port()); }

 private:
  void serve() {
    for (;;) {
      const int fd = listener_.accept();
      if (fd < 0) return;
      // The request is small: read until its headers and body have come (the client then waits).
      char buf[16384];
      std::size_t got = 0;
      while (got < sizeof buf) {
        const ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        const std::string_view in(buf, got);
        const auto end = in.find("\r\n\r\n");
        if (end != std::string_view::npos && in.find('}', end) != std::string_view::npos) break;
      }
      for (std::size_t sent = 0; sent < reply_.size();) {
        const ssize_t n = ::send(fd, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }

  std::string reply_;
  korbal::testing::LoopbackListener listener_{8};
  std::thread thread_;
};

std::string http_reply(const std::string& extra_headers, const std::string& body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}Connection: "
      "close\r\n\r\n{}",
      body.size(), extra_headers, body);
}

// The process's minor page faults so far: pages touched for the first time (field 10 of
// /proc/self/stat, counted after the command name's closing parenthesis).
long minor_faults() {
  FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return -1;
  char buf[1024] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string_view stat(buf, n);
  std::size_t p = stat.rfind(')');
  for (int field = 2; field < 10 && p != std::string_view::npos; ++field) p = stat.find(' ', p + 1);
  return p == std::string_view::npos ? -1 : std::strtol(buf + p + 1, nullptr, 10);
}

TEST(ReceiveMemory, BlocksReadInARowTouchNoFreshPagesAfterTheFirstFew) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // ThreadSanitizer gives back the shadow of every unmapped or freed large range, and its own
  // allocator reuses memory otherwise; AddressSanitizer's allocator maps every large allocation
  // afresh and unmaps it when it is freed: the faults counted would be the sanitizer's.
  GTEST_SKIP() << "page faults are the sanitizer's in this build";
#endif
  korbal::testing::LargeBlockOptions options;
  options.transactions = 2000;
  options.rpc_envelope = true;
  const std::string body = korbal::testing::make_large_block_json(options);
  FixedReplyServer server(http_reply("", body));
  nonblocking::RpcClient client(server.url());
  korbal_rpc_client_api::RpcBlockConfig config;
  constexpr int warm_up = 5, measured = 25;
  long start = 0;
  for (int i = 0; i < warm_up + measured; ++i) {
    if (i == warm_up) start = minor_faults();
    auto block = run_async(client.get_block_with_config(7, config));
    ASSERT_TRUE(block.has_value()) << block.error().debug();
  }
  const double per_block = static_cast<double>(minor_faults() - start) / measured;
  // A block's body and storage alone span about 3,000 pages.
  const double block_pages = 2.0 * static_cast<double>(body.size()) / 4096;
  EXPECT_LT(per_block, block_pages / 100) << per_block << " fresh pages per block";
}

TEST(ReceiveMemory, AnAllocationFailingInsideATransferCallbackFailsThatTransfer) {
  const std::string large_body =
      R"({"jsonrpc":"2.0","result":")" + std::string(3 << 20, 'x') + R"(","id":0})";
  struct Case {
    const char* name;
    std::string reply;
    std::size_t fail_from;
    HttpError::Kind kind;
    const char* cause;
  };
  Case cases[] = {
      {"the body", http_reply("", large_body), std::size_t{1} << 20, HttpError::Kind::Decode,
       "out of memory while receiving the reply body"},
      {"a header", http_reply("X-Long: " + std::string(60000, 'h') + "\r\n", R"({"result":1})"), 32768,
       HttpError::Kind::Request, "out of memory while receiving the reply headers"},
  };
  // No idle buffer kept by the pool: every body allocates.
  korbal::sdk::BlockMemory::shared().set_kept_limit(0);
  for (auto& c : cases) {
    FixedReplyServer server(c.reply);
    HttpSender sender(server.url());
    {
      // While allocations succeed, the reply is received whole.
      auto ok = run_async(sender.send(RpcMethod::GetSlot, nullptr));
      EXPECT_TRUE(ok.has_value()) << c.name << ": " << ok.error().debug();
    }
    g_fail_from = c.fail_from;
    auto failed = run_async(sender.send(RpcMethod::GetSlot, nullptr));
    g_fail_from = 0;
    ASSERT_FALSE(failed.has_value()) << c.name;
    const auto* http = std::get_if<ErrorKind::Http>(&failed.error().kind.value);
    ASSERT_NE(http, nullptr) << c.name << ": " << failed.error().debug();
    EXPECT_EQ(http->error.kind, c.kind) << c.name;
    EXPECT_EQ(http->error.cause(), c.cause) << c.name;
  }
  korbal::sdk::BlockMemory::shared().set_kept_limit(korbal::sdk::BlockMemory::default_kept_limit);
}

}  // namespace
}  // namespace korbal_rpc_client
