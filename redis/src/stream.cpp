/*
 * Dials a server over a Unix socket, TCP or TLS and hides which one behind a single interface. For
 * TCP and TLS the name is resolved first, then its addresses are tried in turn; TLS adds a
 * handshake on the connected socket. The caller's deadline is pointed at whatever is being waited
 * for: the lookup, then one socket at a time. A failed step takes its watch off before its socket
 * goes away, while success leaves the socket watched. Failures of the network come back as values
 * that carry the address.
 */
#include "stream.hpp"

#include <mutex>
#include <optional>

#include <openssl/ssl.h>
#include <poll.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "deadline.hpp"

namespace korbal::redis::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation yield its error code in a tuple; plain `use_awaitable` would throw
// it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

template <class S>
class StreamOf final : public Stream {
 public:
  template <class... Args>
  explicit StreamOf(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  // Lets `connect_stream` open, connect or handshake on the concrete type before the object is
  // handed out as a plain `Stream`.
  S& get() { return stream_; }

  asio::awaitable<std::pair<error_code, std::size_t>> write_all(asio::const_buffer data) override {
    auto [ec, n] = co_await asio::async_write(stream_, data, use_tuple);
    co_return std::pair{ec, n};
  }
  asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer into) override {
    auto [ec, n] = co_await stream_.async_read_some(into, use_tuple);
    co_return std::pair{ec, n};
  }
  // Closes the socket itself, so over TLS no closing message is sent to the peer.
  void close() override {
    error_code ignored;
    lowest().close(ignored);
  }
  bool input_waiting() override {
    // Bytes already decrypted have left the kernel's buffer, so `poll` below would miss them.
    if constexpr (requires { stream_.pending(); })
      if (stream_.pending()) return true;
    // A closed socket counts as having input, so the caller does not take it for a quiet
    // connection.
    if (!lowest().is_open()) return true;
    // POLLRDHUP adds the peer's half-close; hangups and errors are reported unasked. With a zero
    // timeout the call returns at once, and its own failure (-1) also counts as input.
    pollfd watched{lowest().native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) != 0;
  }

 private:
  auto& lowest() {
    if constexpr (requires { stream_.lowest_layer(); })
      return stream_.lowest_layer();
    else
      return stream_;
  }
  S stream_;
};

// TLS over TCP; owns the context the stream was built from.
struct TlsStream {
  // `this->` matters: the parameter of the same name has been moved from by the time `stream` is
  // built.
  TlsStream(tcp::socket socket, std::shared_ptr<asio::ssl::context> context)
      : context(std::move(context)), stream(std::move(socket), *this->context) {}
  // Declared before `stream`, so it is built first and destroyed last.
  std::shared_ptr<asio::ssl::context> context;
  asio::ssl::stream<tcp::socket> stream;

  auto& lowest_layer() { return stream.lowest_layer(); }
  template <class B, class T>
  auto async_read_some(const B& b, T&& token) {
    return stream.async_read_some(b, std::forward<T>(token));
  }
  // `asio::async_write` calls this repeatedly until all bytes are out; together with
  // `get_executor` it lets this struct stand in for a socket.
  template <class B, class T>
  auto async_write_some(const B& b, T&& token) {
    return stream.async_write_some(b, std::forward<T>(token));
  }
  // Decrypted bytes the TLS layer holds that no read has taken yet.
  bool pending() { return SSL_pending(stream.native_handle()) > 0; }
  using executor_type = asio::ssl::stream<tcp::socket>::executor_type;
  executor_type get_executor() { return stream.get_executor(); }
};

std::string failure(std::string_view what, const ConnectionInfo& info, const error_code& ec) {
  return std::string(what) + " " + info.address() + ": " + ec.message();
}

// One name lookup whose wait the deadline can end: the lookup runs on in the resolver's thread
// (getaddrinfo cannot be stopped), cancelled, and its late outcome is dropped.
struct Lookup {
  using Results = tcp::resolver::results_type;
  using Handler = asio::any_completion_handler<void(error_code, Results)>;

  explicit Lookup(const asio::any_io_executor& executor) : task(executor), resolver(executor) {}

  // The first outcome reaches the waiting task, on its own executor; later ones are dropped.
  void complete(error_code ec, Results results) {
    // The resolver's handler and the deadline's callback both end up here and may race; the lock
    // lets one of them win.
    std::unique_lock lock(mutex);
    if (done) return;
    if (!handler) {
      // Nobody waits yet: the first outcome is kept for `wait_for`, and a second one must not
      // replace it.
      if (early) return;
      early.emplace(ec, std::move(results));
      return;
    }
    auto h = std::move(*handler);
    handler.reset();
    done = true;
    lock.unlock();
    // Posted, not called, so the waiting coroutine never resumes inside the resolver's or the
    // deadline's callback.
    asio::post(task, [h = std::move(h), ec, results = std::move(results)]() mutable {
      std::move(h)(ec, std::move(results));
    });
  }
  // Takes an outcome that came early, or parks the handler for `complete`. If the deadline fires
  // before the wait begins, `early` holds timed_out, this posts it and sets `done`, and the
  // lookup's later result is dropped.
  void wait_for(Handler h) {
    std::unique_lock lock(mutex);
    if (early) {
      auto [ec, results] = std::move(*early);
      early.reset();
      done = true;
      lock.unlock();
      asio::post(task, [h = std::move(h), ec, results = std::move(results)]() mutable {
        std::move(h)(ec, std::move(results));
      });
      return;
    }
    if (done) return;
    handler.emplace(std::move(h));
  }

  asio::any_io_executor task;  // the waiting task's
  tcp::resolver resolver;
  std::mutex mutex;
  // Guarded by `mutex`, like the two below. `handler` and `early` are never both set: each is
  // filled only while the other is empty. Once `done` is true neither is filled again.
  std::optional<Handler> handler;
  std::optional<std::pair<error_code, Results>> early;
  bool done = false;
};

asio::awaitable<std::pair<error_code, tcp::resolver::results_type>> resolve(const ConnectionInfo& info,
                                                                            asio::any_io_executor executor,
                                                                            Deadline& deadline) {
  // Shared with the callbacks, since the resolver may still report after this coroutine has
  // returned.
  auto lookup = std::make_shared<Lookup>(executor);
  lookup->resolver.async_resolve(
      info.host, std::to_string(info.port),
      [lookup](const error_code& ec, Lookup::Results results) { lookup->complete(ec, std::move(results)); });
  deadline.watch([lookup] { lookup->complete(asio::error::timed_out, {}); });
  auto waited =
      asio::async_initiate<const std::decay_t<decltype(use_tuple)>&, void(error_code, Lookup::Results)>(
          [lookup](auto handler) { lookup->wait_for(std::move(handler)); }, use_tuple);
  auto [ec, results] = co_await std::move(waited);
  deadline.unwatch();
  // The cancelled lookup still calls `complete`, which finds `done` set and ignores it.
  if (ec == asio::error::timed_out) lookup->resolver.cancel();
  co_return std::pair{ec, std::move(results)};
}

// Tries the lookup's addresses in turn, each connect's socket watched by the deadline, until the
// deadline has passed.
asio::awaitable<Result<tcp::socket>> connect_tcp(const ConnectionInfo& info, asio::any_io_executor executor,
                                                 Deadline& deadline) {
  auto [rec, endpoints] = co_await resolve(info, executor, deadline);
  if (rec) co_return fail(failure("could not resolve", info, rec));
  // Stands as the error if the lookup succeeds with no addresses.
  error_code last = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    tcp::socket socket(executor);
    // Opened by hand because the deadline needs a native handle before the connect starts. A
    // failure, such as an unsupported address family, moves on to the next address.
    socket.open(entry.endpoint().protocol(), last);
    if (last) continue;
    deadline.watch(socket.native_handle());
    auto [cec] = co_await socket.async_connect(entry.endpoint(), use_tuple);
    if (!cec) {
      error_code ignored;
      // Sends small commands without waiting to fill a packet; the connection works without it, so
      // an error is ignored.
      socket.set_option(tcp::no_delay(true), ignored);
      // No `unwatch` here: the move keeps the same native handle, so the watch still fits the
      // returned socket.
      co_return std::move(socket);
    }
    // Must come before `socket` is destroyed at the end of this round, as the system may give its
    // descriptor number to another file.
    deadline.unwatch();
    last = cec;
    if (deadline.passed()) break;
  }
  co_return fail(failure("could not connect to", info, last));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Stream>>> connect_stream(const ConnectionInfo& info,
                                                                asio::any_io_executor executor,
                                                                Deadline& deadline) {
  if (info.transport == Transport::Unix) {
    auto stream = std::make_unique<StreamOf<asio::local::stream_protocol::socket>>(executor);
    auto& socket = stream->get();
    error_code oec;
    socket.open(asio::local::stream_protocol(), oec);
    if (oec) co_return fail(failure("could not connect to", info, oec));
    deadline.watch(socket.native_handle());
    auto [ec] =
        co_await socket.async_connect(asio::local::stream_protocol::endpoint(info.socket_path), use_tuple);
    if (ec) {
      deadline.unwatch();
      co_return fail(failure("could not connect to", info, ec));
    }
    co_return std::unique_ptr<Stream>(std::move(stream));
  }

  auto socket = co_await connect_tcp(info, executor, deadline);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  if (info.transport == Transport::Tcp)
    co_return std::unique_ptr<Stream>(std::make_unique<StreamOf<tcp::socket>>(std::move(*socket)));

  // Built anew for each connection, so the trusted roots are read each time and a changed
  // SSL_CERT_FILE applies to the next connection.
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) {
    deadline.unwatch();
    co_return fail(failure("could not load the trusted certificates for", info, ec));
  }
  context->set_verify_mode(asio::ssl::verify_peer);
  // The socket moves in with its handle still watched, which is what bounds the handshake below.
  auto stream = std::make_unique<StreamOf<TlsStream>>(std::move(*socket), context);
  auto& tls = stream->get().stream;
  // `verify_peer` alone checks the certificate chain; this also ties the certificate to
  // `info.host`, so a valid one for another name is refused.
  tls.set_verify_callback(asio::ssl::host_name_verification(info.host));
  error_code not_address;
  asio::ip::make_address(info.host, not_address);
  // Server name indication for host names; an address is not sent as a name.
  if (not_address) SSL_set_tlsext_host_name(tls.native_handle(), info.host.c_str());
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) {
    deadline.unwatch();
    co_return fail(failure("TLS handshake failed with", info, hec));
  }
  co_return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace korbal::redis::detail
