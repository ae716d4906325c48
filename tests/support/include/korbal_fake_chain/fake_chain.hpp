#pragma once
// A fake chain endpoint for tests: an HTTP/1.1 JSON-RPC server on 127.0.0.1 with a free port,
// running on its own thread. Replies are scripted per JSON-RPC method: a default reply and a
// queue of one-off replies that are used first, in order. Every request is recorded.
//
//   korbal::testing::FakeChain chain;
//   chain.set_default("getSlot", Reply::result(42));
//   chain.push("getSlot", Reply::status(429).retry_after("0"));
//   ... send to chain.url() ...
//   chain.requests()[0].body
//
// A held reply orders answers by events rather than by delays: it waits until the test
// releases its gate.
//
//   b.set_default("getSlot", Reply::result(77).held("b"));
//   ... start the call; wait until a.wait_for_requests(1, 5s) ...
//   b.release("b");
//
// A 200 reply is sent gzip- or deflate-compressed when the request accepts it (unless the reply
// names a Content-Encoding of its own, or compression is turned off), as a provider does.
//
// Several instances can run at once; each stops (and drops stalled connections) when destroyed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace korbal::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the server does with one request.
struct Reply {
  // A 200 reply {"jsonrpc":"2.0","id":<request id>,"result":value}.
  static Reply result(boost::json::value value);
  // A 200 reply whose "error" is {"code":code,"message":message} plus "data" when given.
  static Reply error(std::int64_t code, std::string message, std::optional<boost::json::value> data = {});
  // A reply with this status and an empty body.
  static Reply status(unsigned code);
  // A 200 reply with exactly this body.
  static Reply raw(std::string body);
  // Reads the request and never answers; the connection is held until the client drops it
  // or the server stops.
  static Reply stall();
  // Reads the request and closes the connection without a reply.
  static Reply close();

  Reply&& with_status(unsigned code) &&;
  Reply&& with_header(std::string name, std::string value) &&;
  Reply&& retry_after(std::string value) &&;          // a Retry-After header
  Reply&& with_body(std::string body) &&;             // replaces the body
  Reply&& after(std::chrono::milliseconds delay) &&;  // waits before answering
  // Waits until the test calls FakeChain::release(gate) before answering (then the delay).
  Reply&& held(std::string gate) &&;
  // Sends the status line, the headers and the first `bytes` of the body, then nothing more until
  // the test calls FakeChain::release(gate): a reply that begins and stalls.
  Reply&& paused_after(std::size_t bytes, std::string gate) &&;
  // Sends the body `piece` bytes at a time, `every` apart: a reply received slowly but steadily.
  Reply&& in_pieces(std::size_t piece, std::chrono::milliseconds every) &&;
  // Announces a Content-Length of `length` whatever the body is (the connection is closed after
  // it): a reply whose length lies.
  Reply&& announcing(std::size_t length) &&;

  unsigned code = 200;
  Headers headers;
  // The body; when unset it is built from `json` with the request's id.
  std::optional<std::string> body;
  std::optional<boost::json::object> json;  // the reply members besides "jsonrpc" and "id"
  std::chrono::milliseconds delay{0};
  std::optional<std::string> gate;
  bool never_answer = false;
  bool hang_up = false;
  // How the body is paced (paused_after, in_pieces) and the length announced (announcing).
  std::optional<std::size_t> pause_at;
  std::optional<std::string> pause_gate;
  std::size_t piece = 0;
  std::chrono::milliseconds piece_every{0};
  std::optional<std::size_t> announced_length;
};

struct RecordedRequest {
  std::string target;  // the request target, e.g. "/"
  Headers headers;     // in arrival order
  std::string body;    // the raw body
  std::string method;  // the JSON-RPC "method", empty when the body has none
  std::chrono::steady_clock::time_point received_at;

  // The first header of this name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeChain {
 public:
  FakeChain();
  ~FakeChain();
  FakeChain(const FakeChain&) = delete;
  FakeChain& operator=(const FakeChain&) = delete;

  // "http://127.0.0.1:<port>/", with `path` appended after the slash when given.
  std::string url(std::string_view path = {}) const;
  std::uint16_t port() const;

  // Opens `gate` for good: replies held on it are sent now, later ones at once.
  void release(const std::string& gate);

  // The reply of `method` whenever its queue is empty.
  void set_default(const std::string& method, Reply reply);
  // The reply of `method` whenever its queue is empty and the request's first parameter is
  // `first_param` (a slot, say); it comes before the method's default.
  void set_default_for(const std::string& method, const boost::json::value& first_param, Reply reply);
  // The reply of a method without any script; at first a -32601 "Method not found" error.
  void set_fallback(Reply reply);
  // A one-off reply for the next request of `method` that finds it first in the queue.
  void push(const std::string& method, Reply reply);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Requests read and not yet answered (or dropped); and the most ever at one time.
  std::size_t in_flight() const;
  std::size_t max_in_flight() const;
  std::size_t connection_count() const;  // connections accepted so far

  // Whether replies are compressed when the request accepts it (at first they are).
  void set_compression(bool on);
  // Whether replies are sent chunked, without a Content-Length, as a proxy that compresses on the
  // fly sends them (at first they are not).
  void set_chunked(bool on);
  // Reply body bytes written so far, as sent and before compression.
  std::size_t body_bytes_sent() const;
  std::size_t body_bytes_before_compression() const;

  // Waits until at least `n` requests have been recorded; false on timeout.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until no request is in flight; false on timeout.
  bool wait_until_idle(std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The "params" of every recorded request of `method`, in arrival order, as compact JSON.
std::vector<std::string> params_of(const FakeChain& chain, std::string_view method);

}  // namespace korbal::testing
