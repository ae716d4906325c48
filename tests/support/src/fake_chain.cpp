/*
 * Serves scripted JSON-RPC replies over HTTP on a loopback port, so that a client can be tested
 * against errors, delays, stalls, hang-ups and slow bodies. A Reply describes one answer; Impl
 * records each request, picks its reply and plays it. Sessions are coroutines on an io_context run
 * by a single server thread, while the test's thread scripts replies and reads counters. One mutex
 * guards what both threads touch, and a condition variable wakes the waiting test. Gate timers
 * belong to the server thread alone, so release() posts to it.
 */
#include "korbal_fake_chain/fake_chain.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "korbal_test/http_compression.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace korbal::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// ---- Reply ----------------------------------------------------------------------------

Reply Reply::result(json::value value) {
  Reply r;
  r.json.emplace();
  r.json->emplace("result", std::move(value));
  return r;
}

// `data` is left out of the error object when absent, not sent as null.
Reply Reply::error(std::int64_t code, std::string message, std::optional<json::value> data) {
  json::object error{{"code", code}, {"message", message}};
  if (data) error.emplace("data", std::move(*data));
  Reply r;
  r.json.emplace();
  r.json->emplace("error", std::move(error));
  return r;
}

// The body is set but empty. Left unset, it would make the session build a JSON-RPC envelope
// instead.
Reply Reply::status(unsigned code) {
  Reply r;
  r.code = code;
  r.body = "";
  return r;
}

// Sent as it stands: no envelope is added and the request's id is not echoed.
Reply Reply::raw(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

Reply Reply::stall() {
  Reply r;
  r.never_answer = true;
  return r;
}

Reply Reply::close() {
  Reply r;
  r.hang_up = true;
  return r;
}

// The modifiers work on a temporary and return a reference to it, so a chain such as
// Reply::status(429).retry_after("1") must be stored or passed on within the same expression.
Reply&& Reply::with_status(unsigned c) && {
  code = c;
  return std::move(*this);
}

Reply&& Reply::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

Reply&& Reply::retry_after(std::string value) && {
  return std::move(*this).with_header("Retry-After", std::move(value));
}

Reply&& Reply::with_body(std::string b) && {
  body = std::move(b);
  return std::move(*this);
}

Reply&& Reply::after(std::chrono::milliseconds d) && {
  delay = d;
  return std::move(*this);
}

// Holds the whole response, headers included, until release(g). A delay set as well starts only
// once the gate is open.
Reply&& Reply::held(std::string g) && {
  gate = std::move(g);
  return std::move(*this);
}

// The headers and the first `bytes` of the body go out, then the rest waits for the gate. With 40
// of 100 bytes, the client gets 40, and the other 60 after release(g). No pause happens if the
// body is not longer than `bytes`.
Reply&& Reply::paused_after(std::size_t bytes, std::string g) && {
  pause_at = bytes;
  pause_gate = std::move(g);
  return std::move(*this);
}

Reply&& Reply::in_pieces(std::size_t p, std::chrono::milliseconds every) && {
  piece = p;
  piece_every = every;
  return std::move(*this);
}

// Replaces the true Content-Length. The session closes the connection after such a reply, so a
// client promised more than the body holds sees it cut short.
Reply&& Reply::announcing(std::size_t length) && {
  announced_length = length;
  return std::move(*this);
}

// Header names compare without regard to case, as HTTP requires; the first match wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto same = [](std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
  };
  for (const auto& [k, v] : headers)
    if (same(k, name)) return v;
  return std::nullopt;
}

// ---- Server ---------------------------------------------------------------------------

struct FakeChain::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, Reply> defaults;
  // By method and first parameter (compact JSON): "getBlock\n6".
  std::map<std::string, Reply> defaults_by_first_param;
  // Replies for one use each, taken in order and ahead of the defaults.
  std::map<std::string, std::deque<Reply>> queues;
  Reply fallback = Reply::error(-32601, "Method not found");
  std::vector<RecordedRequest> recorded;
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;
  std::size_t connections = 0;
  // Names are only added here, so a gate once opened stays open for later replies.
  std::set<std::string> released;
  bool compression = true;
  bool chunked = false;
  std::size_t bytes_sent = 0;
  std::size_t bytes_before_compression = 0;
  // The last bodies compressed, by coding and text: a scripted reply is sent many times.
  std::deque<std::tuple<HttpCoding, std::string, std::shared_ptr<const std::string>>> compressed;

  // Declared after the state above so that it goes first: destroying it destroys the
  // suspended sessions, which still touch that state.
  asio::io_context io;
  // One timer per closed gate that held replies wait on; used on the server thread only.
  std::map<std::string, std::shared_ptr<asio::steady_timer>> gates;
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Looks for a reply from the most specific script to the least: the method's queue, the default
  // for method and first parameter, the method's default, then the fallback. A queued reply is
  // used up; the others are copied and can serve again.
  Reply take_reply(const RecordedRequest& request) {
    const std::string& method = request.method;
    std::lock_guard lock(mutex);
    if (auto q = queues.find(method); q != queues.end() && !q->second.empty()) {
      Reply r = std::move(q->second.front());
      q->second.pop_front();
      return r;
    }
    if (!defaults_by_first_param.empty()) {
      json::error_code ec;
      auto parsed = json::parse(request.body, ec);
      const json::value* params =
          !ec && parsed.is_object() ? parsed.as_object().if_contains("params") : nullptr;
      if (params && params->is_array() && !params->as_array().empty()) {
        auto d = defaults_by_first_param.find(method + "\n" + json::serialize(params->as_array().front()));
        if (d != defaults_by_first_param.end()) return d->second;
      }
    }
    if (auto d = defaults.find(method); d != defaults.end()) return d->second;
    return fallback;
  }

  // The timer to wait on for `gate`, or null once the gate is open.
  std::shared_ptr<asio::steady_timer> closed_gate(const std::string& gate) {
    {
      std::lock_guard lock(mutex);
      if (released.contains(gate)) return nullptr;
    }
    // Replies held at the same gate share one timer, so a single cancel wakes them all.
    auto& timer = gates[gate];
    // Expires at the end of time, so in practice only open_gate() ends the wait.
    if (!timer) timer = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    return timer;
  }

  void open_gate(const std::string& gate) {
    if (auto it = gates.find(gate); it != gates.end()) it->second->cancel();
  }

  void adjust_in_flight(int delta) {
    std::lock_guard lock(mutex);
    // -1 converts to the largest size_t, and the addition wraps round to one less.
    in_flight += delta;
    max_in_flight = std::max(max_in_flight, in_flight);
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        ++connections;
      }
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Beast's default limit for request bodies is 1 MB, too small for large batches.
      parser.body_limit(256 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto request = parser.release();
      // Recorded before any waiting, so wait_for_requests() also sees requests whose reply is held
      // or never comes.
      RecordedRequest rec = record(request);
      Reply reply = take_reply(rec);

      adjust_in_flight(+1);
      // Lowers the count on every way out of this round, including when a suspended session is
      // destroyed with the io_context. A request therefore counts as in flight until its response
      // is written.
      struct Done {
        Impl* self;
        ~Done() { self->adjust_in_flight(-1); }
      } done{this};

      if (reply.gate) {
        if (auto gate = closed_gate(*reply.gate)) {
          char byte;
          // Index 0 means the gate opened, 1 that the client hung up or sent something. as_tuple
          // matters: cancelling the timer completes its wait with an error, which would otherwise
          // be thrown, and `||` would not take it as the winner.
          auto first = co_await (
              gate->async_wait(asio::as_tuple(asio::use_awaitable)) ||
              stream.socket().async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable)));
          if (first.index() == 1) co_return;
        }
      }
      if (reply.never_answer || reply.delay.count() > 0) {
        // Wait, but notice a client that hangs up meanwhile.
        asio::steady_timer timer(io);
        if (reply.never_answer)
          timer.expires_at(asio::steady_timer::time_point::max());
        else
          timer.expires_after(reply.delay);
        char byte;
        auto first = co_await (
            timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
            stream.socket().async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable)));
        // With never_answer the timer does not fire, so the session lasts until the client acts.
        if (first.index() == 1 || reply.never_answer) co_return;
      }
      if (reply.hang_up) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }

      http::response<http::string_body> response{static_cast<http::status>(reply.code), request.version()};
      bool has_content_type = false;
      for (const auto& [k, v] : reply.headers) {
        response.insert(k, v);
        has_content_type = has_content_type || beast::iequals(k, "Content-Type");
      }
      if (!has_content_type) response.set(http::field::content_type, "application/json");
      response.body() = reply.body ? *reply.body : body_for(reply, request.body());
      // Must come before prepare_payload(), which takes Content-Length from the final body.
      compress_if_asked(request, reply, response);
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      if (reply.pause_at || reply.piece > 0 || reply.announced_length) {
        const bool whole = co_await write_paced(stream, reply, response);
        // After a false Content-Length the client can't tell where the next response begins, so
        // the connection can't be reused.
        if (!whole || reply.announced_length || !request.keep_alive()) co_return;
        continue;
      }
      // The lock lasts only for this statement and is not held across the co_await below. Chunked
      // encoding replaces the Content-Length set above.
      if (std::lock_guard lock(mutex); chunked) response.chunked(true);
      auto [wec, wn] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
      if (wec || !request.keep_alive()) co_return;
    }
  }

  // Writes the headers, then the body as `reply` paces it; whether all of it was written.
  asio::awaitable<bool> write_paced(beast::tcp_stream& stream, const Reply& reply,
                                    http::response<http::string_body>& response) {
    if (reply.announced_length) response.content_length(*reply.announced_length);
    http::response_serializer<http::string_body> serializer(response);
    auto [hec, hn] =
        co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return false;
    const std::string& body = response.body();
    // Without a piece size the body goes out in one write, or in two around a pause.
    const std::size_t piece = reply.piece > 0 ? reply.piece : body.size();
    for (std::size_t at = 0; at < body.size();) {
      std::size_t n = std::min(piece, body.size() - at);
      // Shortens a piece so that one ends exactly at the pause. A 10-byte body with pieces of 4
      // and a pause at 6 goes out as 4, 2, the wait for the gate, then 4.
      if (reply.pause_at && at < *reply.pause_at) n = std::min(n, *reply.pause_at - at);
      if (reply.pause_at && at == *reply.pause_at) {
        if (auto gate = closed_gate(*reply.pause_gate)) {
          char byte;
          auto first = co_await (
              gate->async_wait(asio::as_tuple(asio::use_awaitable)) ||
              stream.socket().async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable)));
          if (first.index() == 1) co_return false;
        }
      }
      auto [ec, written] = co_await asio::async_write(stream.socket(), asio::buffer(body.data() + at, n),
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      at += n;
      // No wait after the last piece.
      if (reply.piece > 0 && at < body.size()) {
        asio::steady_timer timer(io, reply.piece_every);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    co_return true;
  }

  // Compresses only a 200 reply whose script set no Content-Encoding, and only if the client
  // accepts a known coding. Both byte counters grow before the body is written.
  void compress_if_asked(const http::request<http::string_body>& request, const Reply& reply,
                         http::response<http::string_body>& response) {
    const std::size_t plain = response.body().size();
    std::optional<HttpCoding> coding;
    {
      std::lock_guard lock(mutex);
      bytes_before_compression += plain;
      if (compression && reply.code == 200 && response.find(http::field::content_encoding) == response.end())
        coding = accepted_coding(request[http::field::accept_encoding]);
    }
    // The mutex must be free here: compressed_body() locks it again, and it is not recursive.
    if (coding) {
      response.body() = *compressed_body(*coding, response.body());
      response.set(http::field::content_encoding, coding_name(*coding));
    }
    std::lock_guard lock(mutex);
    bytes_sent += response.body().size();
  }

  std::shared_ptr<const std::string> compressed_body(HttpCoding coding, const std::string& text) {
    {
      std::lock_guard lock(mutex);
      for (const auto& [c, t, z] : compressed)
        if (c == coding && t == text) return z;
    }
    // Compressed without the lock, so that a large body does not block the test's thread.
    auto z = std::make_shared<const std::string>(compress(coding, text));
    std::lock_guard lock(mutex);
    compressed.emplace_front(coding, text, z);
    // Keeps four bodies and drops the one added first; a hit does not renew an entry.
    if (compressed.size() > 4) compressed.pop_back();
    return z;
  }

  // A body that is not a JSON object with a string "method" is recorded too, with an empty method.
  RecordedRequest record(const http::request<http::string_body>& request) {
    RecordedRequest rec;
    rec.received_at = std::chrono::steady_clock::now();
    rec.target = std::string(request.target());
    for (const auto& field : request) rec.headers.emplace_back(field.name_string(), field.value());
    rec.body = request.body();
    json::error_code ec;
    auto parsed = json::parse(rec.body, ec);
    if (!ec && parsed.is_object())
      if (auto* m = parsed.as_object().if_contains("method"); m && m->is_string())
        rec.method = m->as_string();
    std::lock_guard lock(mutex);
    recorded.push_back(rec);
    changed.notify_all();
    return rec;
  }

  // Echoes the request's id, or null if it has none, so that the client can match the answer. A
  // request with id 7 and Reply::result(5) gives {"jsonrpc":"2.0","id":7,"result":5}.
  static std::string body_for(const Reply& reply, const std::string& request_body) {
    json::object out;
    out.emplace("jsonrpc", "2.0");
    json::error_code ec;
    auto parsed = json::parse(request_body, ec);
    const json::value* id = (!ec && parsed.is_object()) ? parsed.as_object().if_contains("id") : nullptr;
    out.emplace("id", id ? *id : json::value());
    if (reply.json)
      for (const auto& member : *reply.json) out.emplace(member.key(), member.value());
    return json::serialize(out);
  }
};

FakeChain::FakeChain() : impl_(std::make_shared<Impl>()) {
  // Port 0 lets the system choose a free port, so several fakes can run side by side; port() reads
  // the choice back.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Spawned before the thread starts, since run() returns at once when it has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeChain::~FakeChain() {
  // Makes run() return even while sessions wait at gates. They are destroyed later, with the
  // io_context, when no server thread runs any more.
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeChain::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/" + std::string(path);
}

std::uint16_t FakeChain::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void FakeChain::release(const std::string& gate) {
  {
    std::lock_guard lock(impl_->mutex);
    // Marked as open before the post, so a reply that reaches the gate from now on passes without
    // a timer; the post wakes those already waiting.
    impl_->released.insert(gate);
  }
  asio::post(impl_->io, [impl = impl_.get(), gate] { impl->open_gate(gate); });
}

void FakeChain::set_default(const std::string& method, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->defaults.insert_or_assign(method, std::move(reply));
}

// The parameter matches by its JSON text: the number 6 and the string "6" are different keys, and
// the member order of an object counts.
void FakeChain::set_default_for(const std::string& method, const boost::json::value& first_param,
                                Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->defaults_by_first_param.insert_or_assign(method + "\n" + json::serialize(first_param),
                                                  std::move(reply));
}

void FakeChain::set_fallback(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(reply);
}

void FakeChain::push(const std::string& method, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queues[method].push_back(std::move(reply));
}

// Applies to replies written whole; paced ones keep their Content-Length.
void FakeChain::set_chunked(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->chunked = on;
}

void FakeChain::set_compression(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->compression = on;
}

std::size_t FakeChain::body_bytes_sent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bytes_sent;
}

std::size_t FakeChain::body_bytes_before_compression() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bytes_before_compression;
}

// Returns a copy, which the caller can read while the server goes on recording.
std::vector<RecordedRequest> FakeChain::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t FakeChain::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

std::size_t FakeChain::in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->in_flight;
}

std::size_t FakeChain::max_in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->max_in_flight;
}

std::size_t FakeChain::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// `n` is the total since the start, not a number of further requests. False if the time runs out
// first.
bool FakeChain::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

// True at once if nothing has arrived yet, so a test that expects traffic should wait for its
// requests first.
bool FakeChain::wait_until_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->in_flight == 0; });
}

// Gives the params of each request for `method` as compact JSON, in the order of arrival. A
// matching request without "params" makes at() throw.
std::vector<std::string> params_of(const FakeChain& chain, std::string_view method) {
  std::vector<std::string> out;
  for (const auto& r : chain.requests())
    if (r.method == method)
      out.push_back(boost::json::serialize(boost::json::parse(r.body).as_object().at("params")));
  return out;
}

}  // namespace korbal::testing
