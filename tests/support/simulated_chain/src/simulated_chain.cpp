#include "korbal_simulated_chain/simulated_chain.hpp"

#include <array>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "chunked_body.hpp"
#include "compressed_replies.hpp"
#include "ledger.hpp"
#include "rpc_methods.hpp"
#include "timeline.hpp"

namespace korbal::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {
// Request bodies are small JSON-RPC calls; anything larger is refused.
constexpr std::size_t request_body_limit = 1 << 20;
// What a stalling getBlock reply sends of its body before it holds.
constexpr std::size_t stalled_body_bytes = 5 << 10;

// Byte `i` of a block reply's text (its head, shared text and tail), a space past its end.
char text_at(const simulated::ReplyBody& body, std::size_t i) {
  if (i < body.head.size()) return body.head[i];
  i -= body.head.size();
  const std::size_t shared = body.shared ? body.shared->size() : 0;
  if (i < shared) return (*body.shared)[i];
  i -= shared;
  return i < body.tail.size() ? body.tail[i] : ' ';
}

// The first `n` bytes of a block reply's text, padded with spaces when it is shorter.
std::string text_prefix(const simulated::ReplyBody& body, std::size_t n) {
  std::string out(n, ' ');
  for (std::size_t i = 0; i < n; ++i) out[i] = text_at(body, i);
  return out;
}
}  // namespace

struct SimulatedChain::Impl {
  explicit Impl(SimulatedChainOptions o)
      : options(o),
        accounts(make_deposit_accounts(o.deposit_accounts, o.seed)),
        ledger(o, accounts),
        methods(ledger, accounts, options) {
    // The pregenerated blocks are compressed in gzip before the first request, in parallel, so
    // that a benchmark's first blocks do not wait for the server's compressor (chunked replies
    // are compressed as they go).
    if (options.compression == 0 || options.chunked != 0) return;
    std::vector<std::thread> workers;
    for (const auto& text : ledger.rotation())
      workers.emplace_back([this, text] {
        simulated::ReplyBody body;
        body.shared = text;
        compressed.compress(std::move(body), HttpCoding::Gzip);
      });
    for (auto& w : workers) w.join();
  }

  SimulatedChainOptions options;
  std::vector<DepositAccount> accounts;
  simulated::Ledger ledger;
  simulated::RpcMethods methods;

  simulated::CompressedReplies compressed;

  mutable std::mutex mutex;
  std::map<std::string, std::uint64_t> served;
  std::map<std::string, SimulatedChain::Bytes> served_bytes;
  std::uint64_t dropped = 0;
  SimulatedChain::BlockReplies block_replies;
  bool block_sent_whole = false;  // a reply carrying a block has been sent whole

  // A getBlock reply counted from its first byte until it is sent whole or given up.
  class BlockReplyBegun {
   public:
    BlockReplyBegun(Impl& impl, bool carries_block) : impl_(impl), carries_block_(carries_block) {
      std::lock_guard lock(impl_.mutex);
      auto& r = impl_.block_replies;
      r.most = std::max(r.most, ++r.now);
      if (!impl_.block_sent_whole) r.most_before_first_block = std::max(r.most_before_first_block, r.now);
    }
    ~BlockReplyBegun() {
      std::lock_guard lock(impl_.mutex);
      --impl_.block_replies.now;
      if (whole_ && carries_block_) impl_.block_sent_whole = true;
    }
    BlockReplyBegun(const BlockReplyBegun&) = delete;
    BlockReplyBegun& operator=(const BlockReplyBegun&) = delete;
    void sent_whole() { whole_ = true; }

   private:
    Impl& impl_;
    bool carries_block_;
    bool whole_ = false;
  };

  // A getBlock request counted from its receipt until its reply is sent whole or given up.
  class BlockRequestOpen {
   public:
    explicit BlockRequestOpen(Impl& impl) : impl_(impl) {
      std::lock_guard lock(impl_.mutex);
      auto& r = impl_.block_replies;
      r.requests_open_most = std::max(r.requests_open_most, ++r.requests_open_now);
    }
    ~BlockRequestOpen() {
      std::lock_guard lock(impl_.mutex);
      --impl_.block_replies.requests_open_now;
    }
    BlockRequestOpen(const BlockRequestOpen&) = delete;
    BlockRequestOpen& operator=(const BlockRequestOpen&) = delete;

   private:
    Impl& impl_;
  };

  // Declared after the state above so that it goes first: the suspended sessions touch it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Each connection on a strand of its own: its send timeout's handler and its writes must
      // not run at once on two of the server's threads.
      auto [ec, socket] =
          co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      socket.set_option(tcp::no_delay(true));
      auto executor = socket.get_executor();
      asio::co_spawn(executor, session(beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }

  void count(const std::string& method, std::size_t json, std::size_t wire) {
    std::lock_guard lock(mutex);
    ++served[method];
    served_bytes[method].json += json;
    served_bytes[method].wire += wire;
  }

  void count_wire(const std::string& method, std::size_t wire) {
    std::lock_guard lock(mutex);
    served_bytes[method].wire += wire;
  }

  // Writes `buffers` whole. With a send timeout each write must take some bytes within it, or the
  // client is dropped (the stream closes the socket) and counted; false when the client is gone.
  template <class Buffers>
  asio::awaitable<bool> send(beast::tcp_stream& stream, const Buffers& buffers) {
    beast::buffers_suffix<Buffers> rest(buffers);
    while (beast::buffer_bytes(rest) > 0) {
      if (options.send_timeout.count() > 0) stream.expires_after(options.send_timeout);
      auto [ec, n] = co_await stream.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
      if (ec == beast::error::timeout) {
        std::lock_guard lock(mutex);
        ++dropped;
      }
      if (ec) co_return false;
      rest.consume(n);
    }
    co_return true;
  }

  // Reads and drops whatever the client sends until it goes away; no thread waits meanwhile.
  static asio::awaitable<void> hold_until_gone(beast::tcp_stream& stream) {
    stream.expires_never();
    std::array<char, 4096> sink;
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  // Sends one more byte of a begun reply's text every `trickle_every` from `offset` on, until the
  // client goes away (or, one byte short of the announced length, holds it: the reply never ends).
  asio::awaitable<void> trickle(beast::tcp_stream& stream, const simulated::ReplyBody& body,
                                std::size_t offset) {
    asio::steady_timer timer(stream.get_executor());
    for (; offset + 1 < options.stall_announced_bytes; ++offset) {
      timer.expires_after(options.trickle_every);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const char byte = text_at(body, offset);
      if (!co_await send(stream, asio::buffer(&byte, 1))) co_return;
      count_wire(body.method, 1);
    }
    co_await hold_until_gone(stream);
  }

  // One connection: requests in turn (HTTP/1.1 keep-alive); each reply is written from its pieces,
  // the block text straight from its shared buffer, or chunk by chunk. A stalling getBlock reply
  // is begun and then held, or trickled, until the client goes away.
  asio::awaitable<void> session(beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(request_body_limit);
      stream.expires_never();
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const auto& request = parser.get();
      bool keep_alive = request.keep_alive();
      std::string header;
      simulated::ReplyBody body;
      std::optional<simulated::ChunkedBody> chunks;
      if (request.method() == http::verb::post) body = methods.answer(request.body());
      std::optional<BlockRequestOpen> open;
      if (body.method == "getBlock") {
        open.emplace(*this);
        {
          std::lock_guard lock(mutex);
          if (!block_sent_whole) ++block_replies.requests_before_first_block;
        }
        if (options.timeline)
          options.timeline(fmt::format("getBlock {} {} {}", body.slot, simulated::unix_ms(),
                                       body.stalled         ? "held"
                                       : body.carries_block ? "block"
                                                            : "error"));
      }
      const bool stalling = body.stalled;
      std::string stalled;  // what a stalling reply sends of its body
      if (request.method() != http::verb::post) {
        header = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n";
      } else if (stalling) {
        const std::size_t announced = options.stall_announced_bytes;
        stalled = text_prefix(body, std::min(stalled_body_bytes, announced > 0 ? announced - 1 : 0));
        count(body.method, stalled.size(), stalled.size());
        header = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n",
                             announced);
      } else {
        const std::size_t json_size = body.size();
        std::optional<HttpCoding> coding;
        if (options.compression != 0) coding = accepted_coding(request[http::field::accept_encoding]);
        std::string coding_header =
            coding ? fmt::format("Content-Encoding: {}\r\n", coding_name(*coding)) : std::string();
        header = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n{}", coding_header);
        if (options.chunked != 0) {
          count(body.method, json_size, 0);
          header += "Transfer-Encoding: chunked\r\n";
          chunks.emplace(body, coding);
        } else {
          if (coding) body = compressed.compress(std::move(body), *coding);
          count(body.method, json_size, body.size());
          header += fmt::format("Content-Length: {}\r\n", body.size());
        }
      }
      if (body.delay.count() > 0) {
        asio::steady_timer timer(stream.get_executor(), body.delay);
        auto [tec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (tec) co_return;
      }
      if (!keep_alive) header += "Connection: close\r\n";
      header += "\r\n";
      std::optional<BlockReplyBegun> begun;
      if (body.method == "getBlock") begun.emplace(*this, body.carries_block);
      if (stalling) {
        std::array<asio::const_buffer, 2> start{asio::buffer(header), asio::buffer(stalled)};
        if (!co_await send(stream, start)) co_return;
        if (options.trickle_every.count() > 0)
          co_await trickle(stream, body, stalled.size());
        else
          co_await hold_until_gone(stream);
        co_return;
      }
      if (chunks) {
        if (!co_await send(stream, asio::buffer(header))) co_return;
        std::string chunk;
        std::size_t counted = 0;
        bool sent = true;
        while (sent && chunks->next(chunk)) {
          sent = co_await send(stream, asio::buffer(chunk));
          count_wire(body.method, chunks->body_bytes() - counted);
          counted = chunks->body_bytes();
        }
        if (!sent) co_return;
      } else {
        std::array<asio::const_buffer, 3> start{
            asio::buffer(header), asio::buffer(body.head),
            body.shared ? asio::buffer(*body.shared) : asio::const_buffer()};
        if (!co_await send(stream, start)) co_return;
        std::string piece;
        for (std::size_t p = 0; p < body.pieces; ++p) {
          piece.clear();
          body.piece(p, piece);
          if (!co_await send(stream, asio::buffer(piece))) co_return;
        }
        if (!co_await send(stream, asio::buffer(body.tail))) co_return;
      }
      if (begun) begun->sent_whole();
      if (!keep_alive) co_return;
    }
  }
};

SimulatedChain::SimulatedChain(SimulatedChainOptions options) : impl_(std::make_unique<Impl>(options)) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  for (unsigned i = 0; i < std::max(1u, options.threads); ++i)
    impl_->threads.emplace_back([impl = impl_.get()] { impl->io.run(); });
}

SimulatedChain::~SimulatedChain() {
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

std::string SimulatedChain::url() const {
  return fmt::format("http://127.0.0.1:{}/", port());
}

std::uint16_t SimulatedChain::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::uint64_t SimulatedChain::current_slot() const {
  return impl_->ledger.current_slot();
}

bool SimulatedChain::has_block(std::uint64_t slot) const {
  return impl_->ledger.has_block(slot);
}

const std::vector<DepositAccount>& SimulatedChain::deposit_accounts() const {
  return impl_->accounts;
}

std::map<std::string, SimulatedChain::Bytes> SimulatedChain::served_bytes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->served_bytes;
}

std::size_t SimulatedChain::blocks_kept() const {
  return impl_->ledger.kept();
}

std::uint64_t SimulatedChain::dropped_clients() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->dropped;
}

SimulatedChain::BlockReplies SimulatedChain::block_replies() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->block_replies;
}

std::map<std::string, std::uint64_t> SimulatedChain::served() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->served;
}

}  // namespace korbal::testing
